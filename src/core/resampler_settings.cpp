#include "core/resampler_settings.h"

#include "core/soxr_library.h"

namespace brevlo {

soxr_t createResampler(double sourceRate, double targetRate, unsigned channels, soxr_datatype_t inputType,
                       soxr_datatype_t outputType, soxr_error_t* error) {
    const SoxrLibrary* soxr = soxrLibrary();
    if (soxr == nullptr) {
        *error = "the resampler library could not be loaded";
        return nullptr;
    }
    soxr_io_spec_t io = soxr->ioSpec(inputType, outputType);
    // Output must be reproducible byte for byte.
    io.flags = SOXR_NO_DITHER;
    // The recipe, measured at 48 -> 16 kHz mono: SOXR_HQ costs about 27 us per 0.2 s chunk and keeps
    // aliases and images under -137 dB (bench/resampler_quality); MQ costs as much and lets them up
    // to -117 dB; VHQ costs half as much again. A tenth of a millisecond per second of audio either
    // way: the data thread's wakeups, not the filter, are what capture costs.
    const soxr_quality_spec_t quality = soxr->qualitySpec(SOXR_HQ, 0);
    // One thread: the writer thread. libsoxr runs its channels in an OpenMP loop only when
    // num_threads is 0 (src/soxr.c, soxr_output_no_callback and soxr_process), so no OpenMP thread
    // is ever started; libgomp is still mapped with it, as a dependency of the distribution's libsoxr.
    const soxr_runtime_spec_t runtime = soxr->runtimeSpec(1);
    return soxr->create(sourceRate, targetRate, channels, error, &io, &quality, &runtime);
}

}  // namespace brevlo

#include "core/resampler_settings.h"

namespace brevlo {

soxr_t createResampler(double sourceRate, double targetRate, unsigned channels, soxr_datatype_t inputType,
                       soxr_datatype_t outputType, soxr_error_t* error) {
    soxr_io_spec_t io = soxr_io_spec(inputType, outputType);
    // Output must be reproducible byte for byte.
    io.flags = SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the writer thread.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    return soxr_create(sourceRate, targetRate, channels, error, &io, &quality, &runtime);
}

}  // namespace brevlo

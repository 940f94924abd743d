// The one place that says how the converter's resampler is set up, so that the benchmarks and the
// quality measurement run exactly the filter the product runs.
#pragma once

#include <soxr.h>

namespace brevlo {

// A resampler with the product's quality, dither and threading settings. Returns null and sets
// `error` when the library refuses; the caller owns the result (soxr_delete).
soxr_t createResampler(double sourceRate, double targetRate, unsigned channels, soxr_datatype_t inputType,
                       soxr_datatype_t outputType, soxr_error_t* error);

}  // namespace brevlo

// Stand-in for the host-time conversions used by Brevlo's macOS layer (type-checking only).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime);

#ifdef __cplusplus
}
#endif

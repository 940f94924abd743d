// Stand-in for AvailabilityMacros.h (type-checking only): the deployment target of the build.
#pragma once

#define MAC_OS_X_VERSION_MIN_REQUIRED 140200
#define MAC_OS_X_VERSION_MAX_ALLOWED 140200

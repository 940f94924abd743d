// The bridge between the layer's plain property values (property_list.h) and Core Foundation:
// makes the CFDictionary or CFArray that a property write takes, and reads a CFString back.
// Owns nothing it returns; any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "platform/coreaudio/cf_ref.h"
#include "platform/coreaudio/property_list.h"

namespace brevlo::coreaudio {

// Null when a string in the value is not valid UTF-8 or Core Foundation is out of memory.
CFRef<CFTypeRef> makeCFPropertyList(const PropertyValue& value);

// Empty when the string cannot be represented in UTF-8.
std::string utf8FromCFString(CFStringRef string);

}  // namespace brevlo::coreaudio

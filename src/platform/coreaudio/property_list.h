// The dictionaries and arrays that Core Audio takes as property values, built as plain values so
// that their keys and types can be checked without the platform; cf_property_list.h turns them
// into Core Foundation objects. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_hardware.h"

namespace brevlo::coreaudio {

struct PropertyValue;
struct PropertyEntry;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::vector<PropertyEntry>;  // in insertion order; keys are unique

// string -> CFString, int32 -> CFNumber (SInt32), bool -> CFBoolean.
struct PropertyValue {
    std::variant<std::string, std::int32_t, bool, PropertyArray, PropertyDictionary> value;

    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

// One key of a dictionary, in the order it was added.
struct PropertyEntry {
    std::string key;
    PropertyValue value;

    friend bool operator==(const PropertyEntry&, const PropertyEntry&) = default;
};

// Key texts of the aggregate-device description, as the SDK's macros spell them.
namespace aggregate_keys {
inline constexpr const char* kName = "name";                 // kAudioAggregateDeviceNameKey
inline constexpr const char* kUID = "uid";                   // kAudioAggregateDeviceUIDKey
inline constexpr const char* kSubDeviceList = "subdevices";  // kAudioAggregateDeviceSubDeviceListKey
inline constexpr const char* kMainSubDevice = "master";      // kAudioAggregateDeviceMainSubDeviceKey
inline constexpr const char* kIsPrivate = "private";         // kAudioAggregateDeviceIsPrivateKey
inline constexpr const char* kIsStacked = "stacked";         // kAudioAggregateDeviceIsStackedKey
inline constexpr const char* kSubDeviceUID = "uid";          // kAudioSubDeviceUIDKey
}  // namespace aggregate_keys

// The description dictionary of AudioHardwareCreateAggregateDevice. Core Audio reads the
// sub-device list as dictionaries that each name one device UID, not as bare strings. "master"
// (the main sub-device's UID) is there only when there are sub-devices: the first one's UID; the
// description's `master` number is not passed (a number is no UID).
PropertyDictionary aggregateDeviceProperties(const hw::AggregateDeviceDescription& description);

// The value of kAudioAggregateDevicePropertyTapList: an array of tap UID strings.
PropertyArray tapListProperty(const std::vector<std::string>& tapUIDs);

}  // namespace brevlo::coreaudio

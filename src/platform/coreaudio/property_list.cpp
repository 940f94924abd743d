#include "platform/coreaudio/property_list.h"

namespace brevlo::coreaudio {

PropertyDictionary aggregateDeviceProperties(const hw::AggregateDeviceDescription& description) {
    PropertyArray subdevices;
    subdevices.reserve(description.subdevices.size());
    for (const auto& uid : description.subdevices)
        subdevices.push_back({PropertyDictionary{{aggregate_keys::kSubDeviceUID, {uid}}}});

    PropertyDictionary dictionary{
        {aggregate_keys::kName, {description.name}},
        {aggregate_keys::kUID, {description.uid}},
        {aggregate_keys::kSubDeviceList, {std::move(subdevices)}},
    };
    // AudioHardware.h types the main sub-device as "a CFString that contains the UID for the
    // sub-device"; a number is no UID, and an aggregate without sub-devices has none to name, so
    // the key is left out (as Chromium's tap-only aggregate does).
    // With sub-devices, the first one's UID.
    if (!description.subdevices.empty())
        dictionary.push_back({aggregate_keys::kMainSubDevice, {description.subdevices.front()}});
    dictionary.push_back({aggregate_keys::kIsPrivate, {description.isPrivate}});
    dictionary.push_back({aggregate_keys::kIsStacked, {description.isStacked}});
    return dictionary;
}

PropertyArray tapListProperty(const std::vector<std::string>& tapUIDs) {
    PropertyArray list;
    list.reserve(tapUIDs.size());
    for (const auto& uid : tapUIDs) list.push_back({uid});
    return list;
}

}  // namespace brevlo::coreaudio

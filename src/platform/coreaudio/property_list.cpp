#include "platform/coreaudio/property_list.h"

namespace brevlo::coreaudio {

PropertyDictionary aggregateDeviceProperties(const hw::AggregateDeviceDescription& description) {
    PropertyArray subdevices;
    subdevices.reserve(description.subdevices.size());
    for (const auto& uid : description.subdevices)
        subdevices.push_back({PropertyDictionary{{aggregate_keys::kSubDeviceUID, {uid}}}});

    return {
        {aggregate_keys::kName, {description.name}},
        {aggregate_keys::kUID, {description.uid}},
        {aggregate_keys::kSubDeviceList, {std::move(subdevices)}},
        {aggregate_keys::kMainSubDevice, {description.master}},
        {aggregate_keys::kIsPrivate, {description.isPrivate}},
        {aggregate_keys::kIsStacked, {description.isStacked}},
    };
}

PropertyArray tapListProperty(const std::vector<std::string>& tapUIDs) {
    PropertyArray list;
    list.reserve(tapUIDs.size());
    for (const auto& uid : tapUIDs) list.push_back({uid});
    return list;
}

}  // namespace brevlo::coreaudio

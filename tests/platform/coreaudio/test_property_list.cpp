/*
 * Checks how an aggregate device description becomes a property dictionary and how tap UIDs become
 * a property array. The tests start from one baseline description without sub-devices, change the
 * fields they are about, and compare either the whole result or single entries looked up by key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coreaudio/property_list.h"

namespace brevlo::coreaudio {
namespace {

hw::AggregateDeviceDescription brevloDevice() {
    hw::AggregateDeviceDescription description;
    description.name = "brevlo-aggregate-device";
    description.uid = "6F1C2E7A-0B4D-4C1E-9A57-3D2B8E6F0A11";
    description.master = 0;
    description.isPrivate = true;
    description.isStacked = false;
    return description;
}

// Scans in order and returns the first match. The pointer refers into the dictionary, so the
// dictionary must outlive it; null means the key is absent, which one test uses to prove that
// "master" was left out.
const PropertyValue* find(const PropertyDictionary& dictionary, const std::string& key) {
    for (const auto& entry : dictionary)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

TEST(CoreAudioAggregateDictionary, HoldsNoMainSubDeviceWithoutSubDevices) {
    const auto dictionary = aggregateDeviceProperties(brevloDevice());

    // AudioHardware.h types "master" as a sub-device's UID (a CFString): a number would be
    // refused by a HAL that checks, and without sub-devices there is none to name. The flags must be booleans.
    const PropertyDictionary expected{
        {"name", {std::string("brevlo-aggregate-device")}},
        {"uid", {std::string("6F1C2E7A-0B4D-4C1E-9A57-3D2B8E6F0A11")}},
        {"subdevices", {PropertyArray{}}},
        {"private", {true}},
        {"stacked", {false}},
    };
    // Comparing the whole dictionary also catches an extra key, which lookups of single keys would
    // miss.
    EXPECT_EQ(dictionary, expected);
}

TEST(CoreAudioAggregateDictionary, CarriesTheDescriptionsValuesNotFixedOnes) {
    auto description = brevloDevice();
    description.name = "other";
    description.uid = "uid-2";
    // Differs from the baseline's 0, so the missing "master" entry cannot be explained by a zero
    // being treated as unset.
    description.master = 7;
    description.isPrivate = false;
    description.isStacked = true;
    const auto dictionary = aggregateDeviceProperties(description);

    EXPECT_EQ(*find(dictionary, "name"), PropertyValue{std::string("other")});
    EXPECT_EQ(*find(dictionary, "uid"), PropertyValue{std::string("uid-2")});
    EXPECT_EQ(find(dictionary, "master"), nullptr) << "a number is no sub-device UID";
    EXPECT_EQ(*find(dictionary, "private"), PropertyValue{false});
    EXPECT_EQ(*find(dictionary, "stacked"), PropertyValue{true});
}

TEST(CoreAudioAggregateDictionary, ListsSubDevicesAsDictionariesNamingTheirUID) {
    auto description = brevloDevice();
    description.subdevices = {"BuiltInSpeakerDevice", "USB-Headset"};
    const auto dictionary = aggregateDeviceProperties(description);

    const PropertyArray expected{
        {PropertyDictionary{{"uid", {std::string("BuiltInSpeakerDevice")}}}},
        {PropertyDictionary{{"uid", {std::string("USB-Headset")}}}},
    };
    EXPECT_EQ(*find(dictionary, "subdevices"), PropertyValue{expected});
    // The baseline's number 0 does not appear here: the value is text, the UID of the first
    // sub-device listed.
    EXPECT_EQ(*find(dictionary, "master"), PropertyValue{std::string("BuiltInSpeakerDevice")});
}

TEST(CoreAudioTapList, IsAnArrayOfTheTapUIDStringsInOrder) {
    EXPECT_EQ(tapListProperty({"tap-uid-1"}), (PropertyArray{{std::string("tap-uid-1")}}));
    // The input is deliberately not in alphabetical order, so a result that had been sorted would
    // fail.
    EXPECT_EQ(tapListProperty({"b", "a"}), (PropertyArray{{std::string("b")}, {std::string("a")}}));
    // A failed UID read leaves an empty text, which must still be passed on as one entry.
    EXPECT_EQ(tapListProperty({""}), (PropertyArray{{std::string()}}));
}

}  // namespace
}  // namespace brevlo::coreaudio

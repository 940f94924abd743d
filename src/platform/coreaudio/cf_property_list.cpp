/*
 * Builds Core Foundation property lists by recursion and reads strings back. The visitor picks a
 * maker by the type the value holds, and the array and dictionary makers call back into it for
 * their contents. A null at any depth stops the building and travels up as a null result. Each
 * CFRef holds one reference to its object.
 */
#include "platform/coreaudio/cf_property_list.h"

#include <cstring>
#include <type_traits>
#include <vector>

namespace brevlo::coreaudio {

namespace {

CFRef<CFTypeRef> makeString(const std::string& text) {
    // The length is passed explicitly, so embedded NULs survive; the final false means no byte
    // order mark is expected.
    return CFRef<CFTypeRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                    static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

CFRef<CFTypeRef> makeNumber(std::int32_t number) {
    const SInt32 value = number;
    return CFRef<CFTypeRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
}

// The two booleans are shared constants, so the retain supplies the reference that CFRef later
// releases.
CFRef<CFTypeRef> makeBoolean(bool flag) { return CFRef<CFTypeRef>(CFRetain(flag ? kCFBooleanTrue : kCFBooleanFalse)); }

CFRef<CFTypeRef> makeArray(const PropertyArray& array) {
    // Keeps the elements alive until the array exists; the array's callbacks retain them, so
    // releasing these references on return is harmless.
    std::vector<CFRef<CFTypeRef>> owned;
    std::vector<const void*> values;
    owned.reserve(array.size());
    values.reserve(array.size());
    for (const auto& element : array) {
        owned.push_back(makeCFPropertyList(element));
        if (!owned.back()) return nullptr;
        values.push_back(owned.back().get());
    }
    return CFRef<CFTypeRef>(
        CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()), &kCFTypeArrayCallBacks));
}

CFRef<CFTypeRef> makeDictionary(const PropertyDictionary& dictionary) {
    std::vector<CFRef<CFTypeRef>> owned;
    std::vector<const void*> keys;
    std::vector<const void*> values;
    // Each entry puts two objects here, key then value: 3 entries need 6 slots.
    owned.reserve(2 * dictionary.size());
    for (const auto& entry : dictionary) {
        owned.push_back(makeString(entry.key));
        if (!owned.back()) return nullptr;
        keys.push_back(owned.back().get());
        owned.push_back(makeCFPropertyList(entry.value));
        if (!owned.back()) return nullptr;
        values.push_back(owned.back().get());
    }
    return CFRef<CFTypeRef>(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                               static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks));
}

}  // namespace

CFRef<CFTypeRef> makeCFPropertyList(const PropertyValue& value) {
    return std::visit(
        [](const auto& v) -> CFRef<CFTypeRef> {
            using V = std::decay_t<decltype(v)>;
            // The comparison is on exact types, so a bool never becomes a number.
            if constexpr (std::is_same_v<V, std::string>)
                return makeString(v);
            else if constexpr (std::is_same_v<V, std::int32_t>)
                return makeNumber(v);
            else if constexpr (std::is_same_v<V, bool>)
                return makeBoolean(v);
            else if constexpr (std::is_same_v<V, PropertyArray>)
                return makeArray(v);
            else
                return makeDictionary(v);
        },
        value.value);
}

std::string utf8FromCFString(CFStringRef string) {
    if (string == nullptr) return {};
    // Null here only means that no direct buffer is available, so the copy below takes over.
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return direct;
    // Worst-case size plus the terminator: 10 UTF-16 units at 3 bytes each give 31.
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string text(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(string, text.data(), capacity, kCFStringEncodingUTF8)) return {};
    // Cuts the unused padding off at the first NUL.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace brevlo::coreaudio

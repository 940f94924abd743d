#include "platform/pipewire/metadata_json.h"

#include <spa/utils/json.h>

#include <vector>

namespace brevlo::pw {

namespace {

// spa_json hands the rest of a text that ends inside a string over as a string token: a whole one
// ends with a quote that no backslash escapes.
bool wholeString(const char* value, int length) {
    if (!spa_json_is_string(value, length) || value[length - 1] != '"') return false;
    int backslashes = 0;
    for (int i = length - 2; i > 0 && value[i] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

}  // namespace

std::map<std::string, std::string> jsonStringMembers(std::string_view json) {
    std::map<std::string, std::string> members;
    spa_json outer;
    spa_json object;
    spa_json_init(&outer, json.data(), json.size());
    if (spa_json_enter_object(&outer, &object) <= 0) return members;
    // An unescaped string is never longer than its JSON text.
    std::vector<char> key(json.size() + 1);
    std::vector<char> text(json.size() + 1);
    for (;;) {
        if (spa_json_get_string(&object, key.data(), static_cast<int>(key.size())) <= 0) break;
        const char* value = nullptr;
        const int length = spa_json_next(&object, &value);
        if (length <= 0) break;
        // A container's contents are stepped over by the next call (spa_json_next counts depth).
        if (wholeString(value, length) &&
            spa_json_parse_stringn(value, length, text.data(), static_cast<int>(text.size())) > 0)
            members[key.data()] = text.data();
    }
    return members;
}

std::string jsonObject(const std::map<std::string, std::string>& members) {
    std::string json = "{";
    for (const auto& [key, value] : members) {
        if (json.size() > 1) json += ", ";
        for (const std::string* text : {&key, &value}) {
            const int size = spa_json_encode_string(nullptr, 0, text->c_str());
            std::string escaped(static_cast<std::size_t>(size) + 1, '\0');
            spa_json_encode_string(escaped.data(), size + 1, text->c_str());
            escaped.resize(static_cast<std::size_t>(size));
            json += escaped;
            if (text == &key) json += ": ";
        }
    }
    return json + "}";
}

}  // namespace brevlo::pw

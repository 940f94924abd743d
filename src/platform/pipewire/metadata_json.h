// The JSON of the session manager's "default" metadata values (`{ "name": "speakers" }`) and of
// the return key we keep beside a parked stream's routing keys, read with PipeWire's own parser
// (spa/utils/json.h), which takes the relaxed JSON the session manager writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brevlo::pw {

// The string members of a JSON object, unescaped; other members (numbers, null, containers) are
// left out. Empty when `json` is not an object.
std::map<std::string, std::string> jsonStringMembers(std::string_view json);

// A JSON object of string members, in the map's order; the values are escaped.
std::string jsonObject(const std::map<std::string, std::string>& members);

}  // namespace brevlo::pw

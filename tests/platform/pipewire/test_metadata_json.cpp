/*
 * Checks the JSON helpers in both directions: a table of texts goes through jsonStringMembers and
 * each result is compared with the string members expected from it, then a map goes out through
 * jsonObject and is read back. Text that is no object, is empty or breaks off must give an empty
 * map.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/pipewire/metadata_json.h"

namespace brevlo::pw {
namespace {

using Members = std::map<std::string, std::string>;

TEST(MetadataJson, ReadsTheStringMembersOfWhatTheSessionManagerWrites) {
    struct Case {
        const char* name;
        const char* json;
        Members expected;
    };
    const Case cases[] = {
        {"a default sink", R"({ "name": "speakers" })", {{"name", "speakers"}}},
        // Names with escapes were dropped by the hand-made reader this replaces.
        {"escapes", R"({"name":"a \"quoted\" sink \\ \u00e9"})", {{"name", "a \"quoted\" sink \\ \xc3\xa9"}}},
        {"the relaxed form PipeWire writes", "{ name = \"alsa_output.pci\" }", {{"name", "alsa_output.pci"}}},
        {"other members, nested ones stepped over", R"({"n": 3, "l": [ "x", {"name": "inner"} ], "name": "outer", "z": null})",
         {{"name", "outer"}}},
        {"not an object", R"("speakers")", {}},
        {"empty", "", {}},
        {"cut short", R"({"name": "spea)", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonStringMembers(c.json), c.expected) << c.name;
}

TEST(MetadataJson, WritesWhatItReadsBack) {
    // Quotes, a backslash and a newline all need escaping on the way out, and a member with an
    // empty value must come back rather than vanish.
    const Members members = {{"target.object", "a \"b\" \\ c\nd"}, {"target.node", "31"}, {"empty", ""}};
    EXPECT_EQ(jsonStringMembers(jsonObject(members)), members);
    EXPECT_EQ(jsonObject({}), "{}");
}

}  // namespace
}  // namespace brevlo::pw

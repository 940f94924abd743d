// The UUIDs that name a run's objects, from whichever source the system has: the random version's
// form in upper case, and a fresh one on every call.
#include "utils/random_uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brevlo {
namespace {

TEST(RandomUUID, IsAFreshVersionFourUUIDInUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = randomUUID();
        ASSERT_EQ(uuid.size(), 36U) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(uuid[at], '-') << uuid;
            } else {
                EXPECT_TRUE((uuid[at] >= '0' && uuid[at] <= '9') || (uuid[at] >= 'A' && uuid[at] <= 'F')) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << "version: " << uuid;
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << "variant: " << uuid;
        EXPECT_TRUE(seen.insert(uuid).second) << "repeated: " << uuid;
    }
}

}  // namespace
}  // namespace brevlo

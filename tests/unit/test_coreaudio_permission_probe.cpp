/*
 * Checks that the permission probe judges a tap by reading its description and writing the same
 * one back, and that it logs its verdict. A fake access object answers both calls with the
 * statuses of a table row and records the tap and the pointer it was given. The row also holds the
 * expected verdict, the number of writes and, for a refusal, the step and status that the error
 * line must carry.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/coreaudio/capture_permission_probe.h"
#include "support/capturing_logger.h"

namespace brevlo::coreaudio {
namespace {

// The log lines are looked up by this text, so rewording the probe's message means changing it
// here too.
constexpr const char* kMissingPermission =
    "System Audio Recording permission appears to be missing; the captured audio will be silent";

class ScriptedTapDescription final : public TapDescriptionAccess {
public:
    ScriptedTapDescription(hw::OSStatus readStatus, bool hasDescription, hw::OSStatus writeStatus)
        : readStatus_(readStatus), hasDescription_(hasDescription), writeStatus_(writeStatus) {}

    hw::OSStatus readDescription(hw::AudioObjectID tap, const void** outDescription) override {
        // The pointer is handed out whatever the status says. ReadRefused pairs an object with an
        // error, so the probe must go by the status and not write back just because it got a
        // pointer.
        readTap = tap;
        *outDescription = hasDescription_ ? &object_ : nullptr;
        return readStatus_;
    }
    hw::OSStatus writeDescription(hw::AudioObjectID tap, const void* description) override {
        ++writes;
        writeTap = tap;
        written = description;
        return writeStatus_;
    }

    const void* object() const { return &object_; }

    // Empty until the call is made, so a call that never came cannot be mistaken for one with some
    // tap number.
    std::optional<hw::AudioObjectID> readTap;
    std::optional<hw::AudioObjectID> writeTap;
    const void* written = nullptr;
    int writes = 0;

private:
    hw::OSStatus readStatus_;
    bool hasDescription_;
    hw::OSStatus writeStatus_;
    // Only the address matters: it is the identity that the written pointer is compared with.
    int object_ = 0;
};

struct ProbeCase {
    const char* label;
    hw::OSStatus readStatus;
    bool hasDescription;
    hw::OSStatus writeStatus;
    bool granted;
    int writes;
    const char* step;                       // of the error line; null when none is expected
    const char* status;                     // its "status"
    std::optional<std::string> statusCode;  // its "status_code", when the status has four characters
};

class CoreAudioPermissionProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(CoreAudioPermissionProbe, ReportsAMissingPermissionOnceAndNeverFails) {
    const auto& c = GetParam();
    test::ScopedLogger logger;
    ScriptedTapDescription access(c.readStatus, c.hasDescription, c.writeStatus);

    EXPECT_EQ(probeCapturePermission(33, access), c.granted);

    EXPECT_EQ(access.readTap, 33U);
    EXPECT_EQ(access.writes, c.writes);
    if (c.writes > 0) {
        EXPECT_EQ(access.writeTap, 33U);
        EXPECT_EQ(access.written, access.object()) << "the description read must be written back unchanged";
    }

    // A null `step` marks the row that expects confirmation; `status` is null there as well and
    // must not be compared.
    if (c.step == nullptr) {
        EXPECT_EQ(logger->count(kMissingPermission), 0U);
        const auto confirmed = logger->find("System Audio Recording permission confirmed");
        ASSERT_TRUE(confirmed);
        EXPECT_EQ(confirmed->type, MessageType::debug);
        EXPECT_EQ(confirmed->value("tap_id"), "33");
        return;
    }
    EXPECT_EQ(logger->count(kMissingPermission), 1U);
    const auto line = logger->find(kMissingPermission);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->type, MessageType::error);
    EXPECT_EQ(line->value("tap_id"), "33");
    EXPECT_EQ(line->value("step"), c.step);
    EXPECT_EQ(line->value("status"), c.status);
    EXPECT_EQ(line->value("status_code"), c.statusCode);
    // Only what a user needs in order to act is pinned, the word "terminal" and the path through
    // the settings; the rest of the sentence may change.
    const auto suggestion = line->value("suggestion");
    ASSERT_TRUE(suggestion);
    EXPECT_NE(suggestion->find("terminal"), std::string::npos);
    EXPECT_NE(suggestion->find("System Settings > Privacy & Security > Screen & System Audio Recording"),
              std::string::npos);
    EXPECT_EQ(logger->count("System Audio Recording permission confirmed"), 0U);
}

// A status whose four bytes are printable is also given as text, high byte first: 560492391 is
// 0x21686F67, which reads "!hog". The bytes of -50 are not printable, so that row expects no code.
// In the last row the read returned noErr, so the probe must report a status of its own, "what".
// The labels become test names and therefore have to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    , CoreAudioPermissionProbe,
    testing::Values(ProbeCase{"Granted", hw::noErr, true, hw::noErr, true, 1, nullptr, nullptr, std::nullopt},
                    // What an unbundled binary without the grant sees.
                    ProbeCase{"ReadRefused", hw::kAudioDevicePermissionsError, true, hw::noErr, false, 0, "read",
                              "560492391", "!hog"},
                    ProbeCase{"WriteRefused", hw::noErr, true, hw::kAudioDevicePermissionsError, false, 1, "write",
                              "560492391", "!hog"},
                    ProbeCase{"WriteIllegal", hw::noErr, true, hw::kAudioHardwareIllegalOperationError, false, 1,
                              "write", "1852797029", "nope"},
                    ProbeCase{"ReadParamError", hw::kAudio_ParamError, false, hw::noErr, false, 0, "read", "-50",
                              std::nullopt},
                    // Success without an object gives nothing to write back: treated as a refused read.
                    ProbeCase{"ReadSucceedsWithoutDescription", hw::noErr, false, hw::noErr, false, 0, "read",
                              "2003329396", "what"}),
    [](const testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace brevlo::coreaudio

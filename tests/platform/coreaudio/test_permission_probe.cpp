/*
 * Runs probeCapturePermission against a scripted tap description access and checks the result, the
 * calls it made and the line it logged. Each ProbeCase row holds the statuses that the access
 * returns together with the expected outcome, and one parameterized body serves the whole table.
 * The body probes tap 33, then looks at what the scripted object recorded, then at the captured
 * log. Rows fall into three groups: permission confirmed, permission refused, and a failure that
 * leaves the question open.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/coreaudio/capture_permission_probe.h"
#include "support/capturing_logger.h"

namespace brevlo::coreaudio {
namespace {

// The test body compares a row's message with this text to decide whether a refusal is expected,
// so rows must use this constant and not a similar wording.
constexpr const char* kMissingPermission =
    "System Audio Recording permission is missing; the capture cannot start";
constexpr const char* kUnchecked = "Could not check the System Audio Recording permission";

// Returns fixed statuses and records the arguments it gets. The description it hands out is the
// address of its own member, so the test can tell by pointer whether the same object came back.
class ScriptedTapDescription final : public TapDescriptionAccess {
public:
    ScriptedTapDescription(hw::OSStatus readStatus, bool hasDescription, hw::OSStatus writeStatus)
        : readStatus_(readStatus), hasDescription_(hasDescription), writeStatus_(writeStatus) {}

    hw::OSStatus readDescription(hw::AudioObjectID tap, const void** outDescription) override {
        readTap = tap;
        *outDescription = hasDescription_ ? &object_ : nullptr;
        // The object is handed out whatever the status is, which lets a row script a failed read
        // that still leaves something to release.
        return readStatus_;
    }
    hw::OSStatus writeDescription(hw::AudioObjectID tap, const void* description) override {
        ++writes;
        writeTap = tap;
        written = description;
        // Noted at the moment of the write, because the two counters alone could not show
        // afterwards which call came first.
        writtenAfterRelease = releases > 0;
        return writeStatus_;
    }
    void releaseDescription(const void* description) override {
        ++releases;
        released = description;
    }

    const void* object() const { return &object_; }

    // Empty until the call happens, so a read that was skipped differs from a read of tap 0.
    std::optional<hw::AudioObjectID> readTap;
    std::optional<hw::AudioObjectID> writeTap;
    const void* written = nullptr;
    int writes = 0;
    bool writtenAfterRelease = false;
    const void* released = nullptr;
    int releases = 0;

private:
    hw::OSStatus readStatus_;
    bool hasDescription_;
    hw::OSStatus writeStatus_;
    // Its value plays no part; the address serves as the description's identity.
    int object_ = 0;
};

struct ProbeCase {
    const char* label;
    hw::OSStatus readStatus;
    bool hasDescription;
    hw::OSStatus writeStatus;
    // False for a refusal and for an unknown result alike; the message tells these two apart.
    bool granted;
    int writes;
    const char* message;                    // of the line that reports the failure; null when none is expected
    const char* step;                       // its "step"
    const char* status;                     // its "status"
    std::optional<std::string> statusCode;  // its "status_code", when the status has four characters
};

class CoreAudioPermissionProbe : public testing::TestWithParam<ProbeCase> {};

// The expected sequence is read, write back, release. A write takes place only if the read
// succeeded and gave an object. In WriteRefused, for example, the read returns noErr with an
// object, the single write returns the permission error, the result is refused, the logged step is
// "write" and the object is still released once.
TEST_P(CoreAudioPermissionProbe, NamesTheMissingPermissionOnlyForAPermissionsError) {
    const auto& c = GetParam();
    test::ScopedLogger logger;
    ScriptedTapDescription access(c.readStatus, c.hasDescription, c.writeStatus);

    const PermissionProbe result = probeCapturePermission(33, access);
    // The two comparisons together pin down the third outcome: for a row with kUnchecked the
    // result must equal neither granted nor refused.
    EXPECT_EQ(result == PermissionProbe::granted, c.granted);
    // Only the permission error ends the capture.
    EXPECT_EQ(result == PermissionProbe::refused, c.message != nullptr && std::string(c.message) == kMissingPermission);

    EXPECT_EQ(access.readTap, 33U);
    EXPECT_EQ(access.writes, c.writes);
    if (c.writes > 0) {
        EXPECT_EQ(access.writeTap, 33U);
        EXPECT_EQ(access.written, access.object()) << "the description read must be written back unchanged";
        EXPECT_FALSE(access.writtenAfterRelease);
    }
    // Whatever was handed out is released once, whether the probe succeeded or not.
    EXPECT_EQ(access.releases, c.hasDescription ? 1 : 0);
    if (c.hasDescription) {
        EXPECT_EQ(access.released, access.object());
    }

    // A granted row has null for message, step and status, so it must return before the code below
    // builds a string from the message.
    if (c.message == nullptr) {
        EXPECT_EQ(logger->count(kMissingPermission), 0U);
        EXPECT_EQ(logger->count(kUnchecked), 0U);
        const auto confirmed = logger->find("System Audio Recording permission confirmed");
        ASSERT_TRUE(confirmed);
        EXPECT_EQ(confirmed->type, MessageType::debug);
        EXPECT_EQ(confirmed->value("tap_id"), "33");
        return;
    }
    const bool denied = std::string(c.message) == kMissingPermission;
    EXPECT_EQ(logger->count(kMissingPermission), denied ? 1U : 0U);
    EXPECT_EQ(logger->count(kUnchecked), denied ? 0U : 1U);
    const auto line = logger->find(c.message);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->type, denied ? MessageType::error : MessageType::info);
    EXPECT_EQ(line->value("tap_id"), "33");
    EXPECT_EQ(line->value("step"), c.step);
    EXPECT_EQ(line->value("status"), c.status);
    // Both sides are optional: for status -50 the field has to be absent, not empty.
    EXPECT_EQ(line->value("status_code"), c.statusCode);
    const auto suggestion = line->value("suggestion");
    if (denied) {
        ASSERT_TRUE(suggestion);
        EXPECT_NE(suggestion->find("terminal"), std::string::npos);
        EXPECT_NE(suggestion->find("System Settings > Privacy & Security > Screen & System Audio Recording"),
                  std::string::npos);
    } else {
        // A status that has never been seen for a missing grant must not send the user to Settings.
        EXPECT_FALSE(suggestion);
    }
    EXPECT_EQ(logger->count("System Audio Recording permission confirmed"), 0U);
}

// A status is logged as a decimal number and, where its four bytes are characters, also as text:
// '!hog' is 0x21686F67, which is 560492391. The last row shows that a successful read without an
// object is not logged as status 0 but as 2003329396, "what". The empty first argument leaves the
// suite without a name prefix.
INSTANTIATE_TEST_SUITE_P(
    , CoreAudioPermissionProbe,
    testing::Values(
        ProbeCase{"Granted", hw::noErr, true, hw::noErr, true, 1, nullptr, nullptr, nullptr, std::nullopt},
        // What an unbundled binary without the grant sees.
        ProbeCase{"ReadRefused", hw::kAudioDevicePermissionsError, false, hw::noErr, false, 0, kMissingPermission,
                  "read", "560492391", "!hog"},
        ProbeCase{"WriteRefused", hw::noErr, true, hw::kAudioDevicePermissionsError, false, 1, kMissingPermission,
                  "write", "560492391", "!hog"},
        // Any other status leaves the permission unknown.
        ProbeCase{"WriteIllegal", hw::noErr, true, hw::kAudioHardwareIllegalOperationError, false, 1, kUnchecked,
                  "write", "1852797029", "nope"},
        ProbeCase{"ReadBadObject", hw::kAudioHardwareBadObjectError, false, hw::noErr, false, 0, kUnchecked, "read",
                  "560947818", "!obj"},
        ProbeCase{"ReadParamError", hw::kAudio_ParamError, false, hw::noErr, false, 0, kUnchecked, "read", "-50",
                  std::nullopt},
        // A failed read that still hands out an object: it is released all the same.
        ProbeCase{"ReadFailsWithDescription", hw::kAudioDevicePermissionsError, true, hw::noErr, false, 0,
                  kMissingPermission, "read", "560492391", "!hog"},
        // Success without an object gives nothing to write back.
        ProbeCase{"ReadSucceedsWithoutDescription", hw::noErr, false, hw::noErr, false, 0, kUnchecked, "read",
                  "2003329396", "what"}),
    [](const testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace brevlo::coreaudio

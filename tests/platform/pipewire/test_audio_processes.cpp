#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/pipewire_audio_processes.h"

namespace brevlo::pw {
namespace {

TEST(AudioProcessesOf, OneEntryPerProcessBehindPlaybackStreams) {
    GraphModel graph;
    const auto client = [&](std::uint32_t id, ClientEntry entry) {
        entry.id = id;
        graph.clients[id] = entry;
    };
    const auto node = [&](std::uint32_t id, std::optional<std::uint32_t> owner, const char* mediaClass, bool running) {
        graph.nodes[id] = NodeEntry{.id = id, .clientID = owner, .mediaClass = mediaClass, .running = running};
    };
    client(1, {.secPid = 100, .appPid = 100, .applicationName = "player"});
    // Every Pulse client's socket shows the Pulse server's PID; the application names the process.
    client(2, {.secPid = 50, .appPid = 200, .api = "pipewire-pulse", .applicationName = "browser"});
    client(3, {.secPid = 50, .api = "pipewire-pulse"});  // says nothing of itself: no PID to show
    client(4, {.secPid = 400});
    node(10, 1, "Stream/Output/Audio", false);
    node(11, 1, "Stream/Output/Audio", true);  // one moving stream makes the process play
    node(12, 1, "Stream/Input/Audio", true);   // recording is not playing
    node(20, 2, "Stream/Output/Audio", false);
    node(30, 3, "Stream/Output/Audio", true);
    node(40, 4, "Audio/Sink", true);
    node(50, std::nullopt, "Stream/Output/Audio", true);
    node(60, 9, "Stream/Output/Audio", true);  // its client has gone

    const std::vector<hw::AudioProcess> processes = audioProcessesOf(graph);

    ASSERT_EQ(processes.size(), 2U);
    EXPECT_EQ(processes[0].pid, 100);
    EXPECT_EQ(processes[0].applicationName, "player");
    EXPECT_TRUE(processes[0].isRunningOutput);
    EXPECT_EQ(processes[0].streamCount, 2U);
    EXPECT_EQ(processes[1].pid, 200);
    EXPECT_EQ(processes[1].applicationName, "browser");
    EXPECT_FALSE(processes[1].isRunningOutput);
    EXPECT_EQ(processes[1].streamCount, 1U);
}

TEST(LinuxProcessTable, DescribesThisProcessAndItsParent) {
    const std::optional<hw::ProcessInfo> self = describeLinuxProcess(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parentPID, ::getppid());
    EXPECT_EQ(self->name, "test_audio_proc");  // comm keeps the first 15 bytes of the name
    EXPECT_NE(self->executable.find("test_audio_processes"), std::string::npos);

    bool listed = false;
    for (const hw::ProcessInfo& process : listLinuxProcesses())
        if (process.pid == ::getpid()) listed = process.parentPID == ::getppid();
    EXPECT_TRUE(listed);
    EXPECT_FALSE(describeLinuxProcess(0x3fffffff));
}

}  // namespace
}  // namespace brevlo::pw

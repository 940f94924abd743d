#include <gtest/gtest.h>

#include <set>

#include "platform/pipewire/tap_selection.h"

namespace brevlo::pw {
namespace {

constexpr pid_t kNativeApp = 100;
constexpr pid_t kPulseApp = 200;
constexpr pid_t kPulseServer = 50;  // the PID every Pulse client's socket shows
constexpr pid_t kUs = 300;

// A desktop in miniature: a native player, a Pulse player, the Pulse server's own client, a
// client whose identity has not arrived yet, our own client, and the nodes they own.
class TapSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        addClient(1, {.secPid = kNativeApp, .appPid = kNativeApp, .infoReceived = true});
        addClient(2, {.secPid = kPulseServer, .appPid = kPulseApp, .api = "pipewire-pulse", .infoReceived = true});
        addClient(3, {.secPid = kPulseServer, .appPid = kPulseServer, .infoReceived = true});
        addClient(4, {.secPid = 400});
        addClient(5, {.secPid = kUs, .appPid = kUs, .infoReceived = true});
        addNode(10, 1, "Stream/Output/Audio");
        addNode(20, 2, "Stream/Output/Audio");
        addNode(40, 4, "Stream/Output/Audio");
        addNode(50, 5, "Stream/Output/Audio");  // something of ours that plays
        addNode(60, 1, "Stream/Input/Audio");
        addNode(70, 3, "Audio/Sink");
        addNode(80, 1, "Stream/Output/Audio").inLinkGroup = true;
        addNode(kCapture, 5, "Stream/Input/Audio");
    }

    void addClient(std::uint32_t id, ClientEntry client) {
        client.id = id;
        graph.clients[id] = client;
    }
    NodeEntry& addNode(std::uint32_t id, std::uint32_t client, std::string mediaClass) {
        graph.nodes[id] = NodeEntry{.id = id, .clientID = client, .mediaClass = std::move(mediaClass)};
        return graph.nodes[id];
    }
    std::set<std::uint32_t> selected(const TapSpec& spec, std::set<std::uint32_t>* undecided = nullptr) const {
        const TapSelection selection(spec, kUs);
        std::set<std::uint32_t> result;
        for (const auto& [id, node] : graph.nodes) {
            const auto verdict = selection.selects(graph, node, kCapture);
            if (!verdict && undecided) undecided->insert(id);
            if (verdict.value_or(false)) result.insert(id);
        }
        return result;
    }

    static constexpr std::uint32_t kCapture = 90;
    GraphModel graph;
};

TEST_F(TapSelectionTest, SelectsPlaybackStreamsByTheProcessBehindTheirClient) {
    struct Case {
        const char* name;
        TapSpec spec;
        std::set<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"all", {.processes = {}, .exclusive = true}, {10, 20}},
        {"include the native app", {.processes = {kNativeApp}}, {10}},
        {"include the Pulse app by its own PID", {.processes = {kPulseApp}}, {20}},
        {"the Pulse server's PID is not its clients' PID", {.processes = {kPulseServer}}, {}},
        {"exclude the Pulse app", {.processes = {kPulseApp}, .exclusive = true}, {10}},
        {"our own process is never tapped", {.processes = {kUs, kNativeApp}}, {10}},
        {"a PID without streams", {.processes = {999}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(selected(c.spec), c.expected) << c.name;
}

TEST_F(TapSelectionTest, WaitsForAClientsIdentityBeforeDeciding) {
    for (const bool exclusive : {false, true}) {
        std::set<std::uint32_t> undecided;
        selected({.processes = {400}, .exclusive = exclusive}, &undecided);
        EXPECT_EQ(undecided, std::set<std::uint32_t>{40}) << "exclusive " << exclusive;
    }
    graph.clients[4].infoReceived = true;
    EXPECT_EQ(selected({.processes = {400}}), std::set<std::uint32_t>{40});
}

TEST(TapSelectionChannels, FeedsTheStereoInputsByPosition) {
    using Inputs = std::vector<std::string_view>;
    struct Case {
        std::string_view channel;
        Inputs inputs;
    };
    const Case cases[] = {
        {"FL", {"FL"}},  {"FR", {"FR"}},   {"MONO", {"FL", "FR"}}, {"FC", {"FL", "FR"}}, {"RC", {"FL", "FR"}},
        {"LFE", {}},     {"RLFE", {}},     {"RL", {"FL"}},         {"SR", {"FR"}},       {"FLC", {"FL"}},
        {"TRR", {"FR"}}, {"AUX0", {"FL"}}, {"AUX1", {"FR"}},       {"AUX6", {"FL"}},     {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(TapSelection::inputsForChannel(c.channel), c.inputs) << c.channel;
}

TEST(TapSelectionChannels, LinksOnlyTheOutputPortsThatCarryAudio) {
    GraphModel graph;
    graph.nodes[10] = NodeEntry{.id = 10, .mediaClass = "Stream/Output/Audio"};
    graph.ports[11] = PortEntry{.id = 11, .nodeID = 10, .isOutput = true, .channel = "FL"};
    graph.ports[12] = PortEntry{.id = 12, .nodeID = 10, .isOutput = true, .channel = "MONO"};
    graph.ports[13] = PortEntry{.id = 13, .nodeID = 10, .isOutput = true, .isMonitor = true, .channel = "FR"};
    graph.ports[14] = PortEntry{.id = 14, .nodeID = 10, .isOutput = false, .channel = "FR"};
    graph.ports[21] = PortEntry{.id = 21, .nodeID = 20, .isOutput = true, .channel = "FR"};
    const std::vector<PlannedLink> expected = {{10, 11, "FL"}, {10, 12, "FL"}, {10, 12, "FR"}};
    EXPECT_EQ(TapSelection::linksFor(graph, graph.nodes[10], {"FL", "FR"}), expected);
}

}  // namespace
}  // namespace brevlo::pw

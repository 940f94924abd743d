#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/pipewire/channel_fold.h"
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
    std::set<std::uint32_t> selected(const TapRequest& request, std::set<std::uint32_t>* undecided = nullptr) const {
        return selected(TapSelection(request, kUs), undecided);
    }
    std::set<std::uint32_t> selected(const TapSelection& selection,
                                     std::set<std::uint32_t>* undecided = nullptr) const {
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
        TapRequest request;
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
    for (const Case& c : cases) EXPECT_EQ(selected(c.request), c.expected) << c.name;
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

// The player behind a listed PID ends and another process takes the number (or none has yet):
// neither the new process nor a sandboxed namesake is taken for the one that was named.
TEST_F(TapSelectionTest, AListedProcessThatEndedIsNeverMatchedAgain) {
    constexpr pid_t kSandboxHost = 4321;
    addClient(6, {.secPid = kPulseServer, .appPid = 1, .api = "pipewire-pulse", .binary = "pacat",
                  .appPidOnHost = false, .infoReceived = true});
    addNode(30, 6, "Stream/Output/Audio");
    ProcessIdentity native(kNativeApp);
    native.startTime = 1000;
    ProcessIdentity sandboxed(kSandboxHost, 1, "pacat");
    sandboxed.startTime = 1000;
    using Starts = std::map<pid_t, std::uint64_t>;
    struct Case {
        const char* name;
        ProcessIdentity process;
        Starts now;
        std::set<std::uint32_t> included;
        std::set<std::uint32_t> excluded;
    };
    const Case cases[] = {
        {"same PID, same start", native, {{kNativeApp, 1000}}, {10}, {20, 30}},
        {"same PID, another start", native, {{kNativeApp, 2000}}, {}, {10, 20, 30}},
        {"gone", native, {}, {}, {10, 20, 30}},
        {"sandboxed, running", sandboxed, {{kSandboxHost, 1000}}, {30}, {10, 20}},
        {"sandboxed, its host PID taken", sandboxed, {{kSandboxHost, 2000}}, {}, {10, 20, 30}},
    };
    for (const Case& c : cases) {
        const auto startTimeOf = [&](pid_t pid) -> std::optional<std::uint64_t> {
            const auto it = c.now.find(pid);
            return it == c.now.end() ? std::nullopt : std::optional(it->second);
        };
        const bool ends = c.included.empty();
        for (const bool exclusive : {false, true}) {
            TapSelection selection({.processes = {c.process}, .exclusive = exclusive}, kUs);
            EXPECT_EQ(selection.noteEndedProcesses(startTimeOf).size(), ends ? 1U : 0U) << c.name;
            EXPECT_EQ(selected(selection), exclusive ? c.excluded : c.included)
                << c.name << ", exclusive " << exclusive;
            // Told once; and ended for good, whatever holds the PID later.
            EXPECT_TRUE(selection.noteEndedProcesses([](pid_t) { return std::uint64_t{1000}; }).empty()) << c.name;
            if (ends) {
                EXPECT_EQ(selected(selection), exclusive ? c.excluded : c.included) << c.name;
            }
        }
    }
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

// An app node with output ports of `ports` (IDs 101, 102, ...) that plays `content`.
struct AppOnSink {
    GraphModel graph;
    NodeEntry& node;

    AppOnSink(const std::vector<std::string>& ports, std::vector<std::string> content)
        : node(graph.nodes[100] = NodeEntry{.id = 100, .mediaClass = "Stream/Output/Audio"}) {
        node.contentChannels = std::move(content);
        std::uint32_t id = 101;
        for (const std::string& channel : ports) {
            graph.ports[id] = PortEntry{.id = id, .nodeID = 100, .isOutput = true, .channel = channel};
            ++id;
        }
    }
    std::vector<std::pair<std::uint32_t, std::string>> links(const std::vector<std::string>& captureInputs) const {
        std::vector<std::pair<std::uint32_t, std::string>> result;
        for (const PlannedLink& link : TapSelection::linksFor(graph, node, captureInputs))
            result.emplace_back(link.outputPort, link.inputChannel);
        return result;
    }
};

TEST(TapSelectionChannels, LinksTheAppsOwnChannelsAndNotWhatItsAdapterAddedForTheSink) {
    const std::vector<std::string> surround = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    const std::vector<std::string> stereo = {"FL", "FR"};
    using Links = std::vector<std::pair<std::uint32_t, std::string>>;
    struct Case {
        const char* name;
        std::vector<std::string> ports;  // the app's, shaped to the sink
        std::vector<std::string> content;
        std::vector<std::string> capture;
        Links expected;
    };
    const Case cases[] = {
        {"stereo app, stereo sink", stereo, stereo, stereo, {{101, "FL"}, {102, "FR"}}},
        // The centre and rear ports carry the adapter's upmix: heard once already in FL and FR.
        {"stereo app, 5.1 sink", surround, stereo, surround, {{101, "FL"}, {102, "FR"}}},
        // A mono app is copied to every speaker; its two sides are it, once.
        {"mono app, 5.1 sink", surround, {"MONO"}, surround, {{101, "FL"}, {102, "FR"}}},
        {"mono app, stereo sink", stereo, {"MONO"}, stereo, {{101, "FL"}, {102, "FR"}}},
        {"5.1 app, 5.1 sink", surround, surround, surround,
         {{101, "FL"}, {102, "FR"}, {103, "FC"}, {104, "LFE"}, {105, "RL"}, {106, "RR"}}},
        // A mono sink's one port carries the app's downmix, whatever the app plays.
        {"stereo app, mono sink", {"MONO"}, stereo, {"MONO"}, {{101, "MONO"}}},
        {"unknown content", surround, {}, surround,
         {{101, "FL"}, {102, "FR"}, {103, "FC"}, {104, "LFE"}, {105, "RL"}, {106, "RR"}}},
        // A capture node of another layout than the app's sink (the default sink changed).
        {"5.1 app, stereo capture", surround, surround, stereo,
         {{101, "FL"}, {102, "FR"}, {103, "FL"}, {103, "FR"}, {105, "FL"}, {106, "FR"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(AppOnSink(c.ports, c.content).links(c.capture), c.expected) << c.name;
}

TEST(TapSelectionChannels, TheCaptureHasAnInputForEveryGainWhateverTheDefaultSink) {
    const std::vector<std::string> fixed = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    EXPECT_EQ(TapSelection::captureLayout({}), fixed);
    EXPECT_EQ(TapSelection::captureLayout({"FL", "FR"}), fixed);
    EXPECT_EQ(TapSelection::captureLayout({"MONO"}), fixed);
    EXPECT_EQ(TapSelection::captureLayout({"FL", "FR", "FC", "LFE", "SL", "SR"}), fixed);
    // Other positions of the sink get inputs of their own; unknown ones none.
    std::vector<std::string> wide = fixed;
    wide.insert(wide.end(), {"FLC", "FRC"});
    EXPECT_EQ(TapSelection::captureLayout({"FL", "FR", "FLC", "FRC", "", "UNK"}), wide);
}

// One sample of a 0.5 tone as an app's adapter puts it on the ports of its sink (PipeWire 0.3.65
// spa/plugins/audioconvert/channelmix-ops.c with its defaults: a one-channel app copied to every
// port, an upmix of centre, LFE and surrounds from stereo, equal-power downmixes to one channel),
// linked by linksFor into a capture node of captureLayout and folded: the app must read as it does
// on a stereo sink, in level and side (a one-channel app at its own level on both sides), whatever
// sink it plays to.
TEST(TapSelectionChannels, EveryAppReadsAsOnAStereoSinkWhateverItsSinksLayout) {
    constexpr float h = 0.5F * 0.70710678F;  // a 0.5 tone at -3 dB
    using Ports = std::vector<std::pair<std::string, float>>;
    const std::vector<std::string> stereo = {"FL", "FR"};
    const std::vector<std::string> surround = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    struct Case {
        const char* name;
        std::vector<std::string> content;
        Ports ports;
        std::vector<float> expected;  // left, right
    };
    const Case cases[] = {
        {"mono app, stereo sink", {"MONO"}, {{"FL", 0.5F}, {"FR", 0.5F}}, {0.5F, 0.5F}},
        {"mono app, 5.1 sink",
         {"MONO"},
         {{"FL", 0.5F}, {"FR", 0.5F}, {"FC", 0.5F}, {"LFE", 0.5F}, {"RL", 0.5F}, {"RR", 0.5F}},
         {0.5F, 0.5F}},
        {"mono app, mono sink", {"MONO"}, {{"MONO", 0.5F}}, {0.5F, 0.5F}},
        // A one-channel app that names the centre: its own level on both sides too, not the +3 dB
        // that PipeWire's downmix and upmix together give it on a sink without a centre.
        {"centre app, stereo sink", {"FC"}, {{"FL", 2 * h}, {"FR", 2 * h}}, {0.5F, 0.5F}},
        {"centre app, 5.1 sink",
         {"FC"},
         {{"FL", h}, {"FR", h}, {"FC", 0.5F}, {"LFE", 0.25F}, {"RL", 0}, {"RR", 0}},
         {0.5F, 0.5F}},
        {"centre app, mono sink", {"FC"}, {{"MONO", 0.5F}}, {0.5F, 0.5F}},
        {"left-only stereo app, stereo sink", stereo, {{"FL", 0.5F}, {"FR", 0}}, {0.5F, 0}},
        {"left-only stereo app, 5.1 sink",
         stereo,
         {{"FL", 0.5F}, {"FR", 0}, {"FC", h}, {"LFE", 0.25F}, {"RL", h}, {"RR", 0}},
         {0.5F, 0}},
        {"left-only stereo app, 7.1 sink",
         stereo,
         {{"FL", 0.5F}, {"FR", 0}, {"FC", h}, {"LFE", 0.25F}, {"RL", h}, {"RR", 0}, {"SL", h}, {"SR", 0}},
         {0.5F, 0}},
        // One channel: the side is gone, the level of the mean of both sides stays.
        {"left-only stereo app, mono sink", stereo, {{"MONO", h}}, {0.25F, 0.25F}},
        {"centred stereo app, mono sink", stereo, {{"MONO", 2 * h}}, {0.5F, 0.5F}},
        {"unknown app, mono sink", {}, {{"MONO", 2 * h}}, {0.5F, 0.5F}},
        {"5.1 app, centre only, stereo sink", surround, {{"FL", h}, {"FR", h}}, {h, h}},
        {"5.1 app, centre only, 5.1 sink",
         surround,
         {{"FL", 0}, {"FR", 0}, {"FC", 0.5F}, {"LFE", 0}, {"RL", 0}, {"RR", 0}},
         {h, h}},
        {"5.1 app, centre only, mono sink", surround, {{"MONO", 0.5F}}, {h, h}},
        {"5.1 app, rear left only, 7.1 sink",
         surround,
         {{"FL", 0}, {"FR", 0}, {"FC", 0}, {"LFE", 0}, {"RL", 0.5F}, {"RR", 0}, {"SL", 0.5F}, {"SR", 0}},
         {h, 0}},
        {"5.1 app, LFE only, 5.1 sink",
         surround,
         {{"FL", 0}, {"FR", 0}, {"FC", 0}, {"LFE", 0.5F}, {"RL", 0}, {"RR", 0}},
         {0.5F * h, 0.5F * h}},
    };
    // The capture node's inputs do not depend on the default sink (above): one layout serves
    // every sink an app is on, at the start or after a move.
    const std::vector<std::string> layout = TapSelection::captureLayout(stereo);
    for (const Case& c : cases) {
        std::vector<std::string> portChannels;
        for (const auto& [channel, value] : c.ports) portChannels.push_back(channel);
        const AppOnSink app(portChannels, c.content);
        std::map<std::string, float> inputs;
        for (const PlannedLink& link : TapSelection::linksFor(app.graph, app.node, layout)) {
            const std::string& channel = app.graph.ports.at(link.outputPort).channel;
            for (const auto& [port, value] : c.ports)
                if (port == channel) inputs[link.inputChannel] += value;
        }
        std::vector<float> frame;
        for (const std::string& input : layout) frame.push_back(inputs[input]);
        std::vector<float> out(2);
        ChannelFold(layout, 2).apply(frame.data(), out.data(), 1);
        EXPECT_NEAR(out[0], c.expected[0], 1e-6) << c.name << ", left";
        EXPECT_NEAR(out[1], c.expected[1], 1e-6) << c.name << ", right";
    }
}

TEST(TapSelectionProcesses, FindsASandboxedPulseClientByItsHostPidAndExecutable) {
    const ClientEntry sandboxed{
        .secPid = 50, .appPid = 1, .api = "pipewire-pulse", .binary = "pacat", .appPidOnHost = false};
    const ClientEntry native{.secPid = 4321, .appPid = 1, .binary = "pacat"};
    struct Case {
        const char* name;
        ProcessIdentity process;
        bool sandboxedMatches;
        bool nativeMatches;
    };
    const Case cases[] = {
        {"host PID of the sandboxed player", ProcessIdentity(4321, 1, "pacat"), true, true},
        {"another executable with inner PID 1", ProcessIdentity(4400, 1, "firefox"), false, false},
        // Without a unique inner identity (two sandboxes with the same player), only the PID counts.
        {"ambiguous: PID alone", ProcessIdentity(4321), false, true},
        {"the Pulse server's own PID", ProcessIdentity(50), false, false},
        // The sandbox's number names another process on the host.
        {"PID 1 on the host", ProcessIdentity(1), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sandboxed.isProcess(c.process), c.sandboxedMatches) << c.name;
        EXPECT_EQ(native.isProcess(c.process), c.nativeMatches) << c.name;
    }
}

}  // namespace
}  // namespace brevlo::pw

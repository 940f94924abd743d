#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pipewire/routing_planner.h"

namespace brevlo::pw {

// Readable failures.
void PrintTo(const RoutingAction& action, std::ostream* out) {
    *out << "{kind " << static_cast<int>(action.kind) << ", node " << action.node << ", "
         << action.value.value_or("(none)") << ", " << action.detail << "}";
}

namespace {

using Kind = RoutingAction::Kind;

constexpr pid_t kApp = 100;
constexpr pid_t kOtherApp = 200;
constexpr pid_t kUs = 300;
constexpr std::uint32_t kAppNode = 10;
constexpr std::uint32_t kOtherAppNode = 20;
const std::string kOurs = "brevlo-aggregate-device.ours";
const std::string kTheirs = "brevlo-aggregate-device.theirs";
const std::string kDead = "brevlo-aggregate-device.killed.mute";
const std::string kStarting = "brevlo-aggregate-device.starting";

// A desktop in miniature: two sinks, two stereo apps, our capture node with its park, and another
// run's capture node (client 6) with or without its park.
class RoutingPlannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        client(1, kApp);
        client(2, kOtherApp);
        client(5, kUs);
        client(6, 400);
        node(30, 7, "Audio/Sink", "speakers");
        node(31, 7, "Audio/Sink", "sink2");
        node(40, 5, "Stream/Input/Audio", kOurs, {"FL", "FR"}, false);
        node(41, 5, "Audio/Sink", parkNameFor(kOurs), {"FL", "FR"}, false);
        node(50, 6, "Stream/Input/Audio", kTheirs, {"FL", "FR"}, false);
        node(kAppNode, 1, "Stream/Output/Audio", "app", {"FL", "FR"}, true);
        node(kOtherAppNode, 2, "Stream/Output/Audio", "other app", {"FL", "FR"}, true);
        // The session manager has linked both apps (to the speakers, say).
        graph.links[800] = LinkEntry{.id = 800, .outputNode = kAppNode, .inputNode = 30, .clientID = 7};
        graph.links[801] = LinkEntry{.id = 801, .outputNode = kOtherAppNode, .inputNode = 30, .clientID = 7};
    }

    void client(std::uint32_t id, pid_t pid) {
        graph.clients[id] = ClientEntry{.id = id, .secPid = pid, .appPid = pid, .infoReceived = true};
    }
    void node(std::uint32_t id, std::uint32_t clientID, std::string mediaClass, std::string name,
              std::vector<std::string> channels = {}, bool output = false) {
        graph.nodes[id] = NodeEntry{.id = id,
                                    .clientID = clientID,
                                    .mediaClass = std::move(mediaClass),
                                    .name = std::move(name),
                                    .serial = id + 1000,
                                    .contentChannels = output ? channels : std::vector<std::string>{}};
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const std::uint32_t port = id * 10 + static_cast<std::uint32_t>(c);
            graph.ports[port] = PortEntry{.id = port, .nodeID = id, .isOutput = output, .channel = channels[c],
                                          .name = (output ? "output_" : "input_") + channels[c]};
        }
    }
    // The other run taps the app with its own links (made by its client), muted if it has a park.
    void theyTapTheApp(bool muted) {
        graph.links[900] = LinkEntry{.id = 900, .outputNode = kAppNode, .outputPort = kAppNode * 10,
                                     .inputNode = 50, .inputPort = 500, .clientID = 6};
        if (muted) node(51, 6, "Audio/Sink", parkNameFor(kTheirs), {"FL", "FR"}, false);
    }

    RoutingPlan plan(bool muted, const std::map<std::uint32_t, StreamRecord>& records = {}, bool stopping = false,
                     bool hasMetadata = true, std::vector<ProcessIdentity> processes = {{kApp}}) {
        const TapSelection selection({.processes = std::move(processes), .muted = muted}, kUs);
        return planRouting({.graph = graph,
                            .selection = selection,
                            .captureName = kOurs,
                            .parkName = muted ? parkNameFor(kOurs) : "",
                            .hasMetadata = hasMetadata,
                            .stopping = stopping},
                           RoutingState{.streams = records});
    }
    // A settled stream; a parked one has been seen routed to our park.
    static std::map<std::uint32_t, StreamRecord> record(StreamState state, bool told = false) {
        return {{kAppNode, StreamRecord{.serial = kAppNode + 1000, .state = state, .told = told, .settled = true}}};
    }
    // The actions that change routing or say something, without the debug announcements.
    static std::vector<RoutingAction> visible(const RoutingPlan& plan, std::optional<std::uint32_t> node = {}) {
        std::vector<RoutingAction> result;
        for (const RoutingAction& action : plan.actions)
            if (action.kind != Kind::announce && (!node || action.node == *node)) result.push_back(action);
        return result;
    }
    static RoutingAction target(std::uint32_t node, std::optional<std::string> value) {
        return {Kind::setTarget, node, std::move(value), {}};
    }
    static RoutingAction back(std::uint32_t node, std::optional<std::string> value) {
        return {Kind::setReturn, node, std::move(value), {}};
    }
    static RoutingAction back(std::uint32_t node, const ReturnTarget& was) {
        return {Kind::setReturn, node, encodeReturnTarget(was), {}};
    }
    static RoutingAction nodeKey(std::uint32_t node, std::optional<std::string> value) {
        return {Kind::setNodeTarget, node, std::move(value), {}};
    }
    // What follows every park of ours: "target.node" set anew, so that restore-stream stores the
    // target the user had (by its node ID) and not the park.
    static std::vector<RoutingAction> remembering(std::uint32_t node, std::string id) {
        return {nodeKey(node, {}), nodeKey(node, std::move(id))};
    }
    static std::vector<RoutingAction> parking(std::uint32_t node, std::optional<ReturnTarget> was, std::string id,
                                              const std::string& park = parkNameFor(kOurs)) {
        std::vector<RoutingAction> actions;
        if (was) actions.push_back(back(node, *was));
        actions.push_back(target(node, park));
        for (RoutingAction& action : remembering(node, std::move(id))) actions.push_back(std::move(action));
        return actions;
    }

    GraphModel graph;
};

TEST_F(RoutingPlannerTest, AMutedTapParksEachStreamOnceAndRemembersWhereItWas) {
    struct Case {
        const char* name;
        std::optional<std::string> routed;    // "target.object"
        std::optional<std::string> nodeKey;   // "target.node"
        std::optional<std::string> returnKey;
        std::map<std::uint32_t, StreamRecord> records;
        std::vector<RoutingAction> expected;
        StreamState state;
        bool inFlight = false;  // our writes to it are not confirmed yet
    };
    theyTapTheApp(true);
    const std::string park = parkNameFor(kOurs);
    const std::string parkSerial = std::to_string(41 + 1000);
    const Case cases[] = {
        {"new stream, default route", {}, {}, {}, {}, parking(kAppNode, ReturnTarget{}, "-1"), StreamState::parked},
        // restore-stream reads "target.object" by serial only: a name was stored as no target.
        {"the user had sent it to a sink by name", "sink2", {}, {}, {},
         parking(kAppNode, ReturnTarget{.object = "sink2"}, "-1"), StreamState::parked},
        {"the user had sent it to a sink, by serial", "1031", {}, {}, {},
         parking(kAppNode, ReturnTarget{.object = "1031"}, "31"), StreamState::parked},
        // WirePlumber 0.4 restores a remembered sink into "target.node" alone.
        {"restore-stream sent it to the sink the user chose before", {}, "31", {}, {},
         parking(kAppNode, ReturnTarget{.node = "31"}, "31"), StreamState::parked},
        {"a remembered sink that is gone is remembered as none", {}, "77", {}, {},
         parking(kAppNode, ReturnTarget{.node = "77"}, "-1"), StreamState::parked},
        {"follows the default (-1)", "-1", {}, {}, {}, parking(kAppNode, ReturnTarget{.object = "-1"}, "-1"),
         StreamState::parked},
        {"parked already", park, {}, "=sink2", record(StreamState::parked), {}, StreamState::parked},
        {"the user moved it to our park in a panel (by serial)", parkSerial, "41", "=sink2",
         record(StreamState::parked), {}, StreamState::parked},
        {"handed over to us by another run", park, {}, "=sink2", record(StreamState::heldElsewhere), {},
         StreamState::parked},
        {"a killed run's park keeps the stream's own return key", kDead, "31", "=1031", {},
         parking(kAppNode, std::nullopt, "31"), StreamState::parked},
        {"a killed run's park without a return key", kDead, {}, {}, {}, parking(kAppNode, ReturnTarget{}, "-1"),
         StreamState::parked},
        {"the session manager restarted: both keys gone", {}, {}, {}, record(StreamState::parked),
         parking(kAppNode, ReturnTarget{}, "-1"), StreamState::parked},
        // Until the server confirms our writes, the keys show what held before them (or only
        // some of them): not the user's doing.
        {"our writes on their way: the return key has landed", {}, {}, "=sink2", record(StreamState::parked), {},
         StreamState::parked, true},
        {"our writes on their way: still the old target", "sink2", {}, {}, record(StreamState::parked), {},
         StreamState::parked, true},
        // Another run's park write crossed ours; once ours is confirmed the keys tell.
        {"another run's write landed after ours", parkNameFor(kTheirs), {}, "=sink2", record(StreamState::parked), {},
         StreamState::heldElsewhere},
        {"the user moved it in a panel: the move wins", "1031", "31", "=speakers", record(StreamState::parked),
         {{Kind::tellUserRouted, kAppNode, {}, "sink2"}, back(kAppNode, std::nullopt)}, StreamState::userRouted},
        // Our "target.node" stays behind a move of "target.object" alone: it becomes what
        // restore-stream stored for the move (a serial's node, or nothing for a name).
        {"the user moved it by serial alone", "1031", "-1", "=speakers", record(StreamState::parked),
         {{Kind::tellUserRouted, kAppNode, {}, "sink2"}, back(kAppNode, std::nullopt), nodeKey(kAppNode, {}),
          nodeKey(kAppNode, "31")},
         StreamState::userRouted},
        {"the user moved it by name alone", "sink2", "30", "=speakers", record(StreamState::parked),
         {{Kind::tellUserRouted, kAppNode, {}, "sink2"}, back(kAppNode, std::nullopt), nodeKey(kAppNode, {})},
         StreamState::userRouted},
        {"the user sent it to the default", {}, "30", "=sink2", record(StreamState::parked),
         {{Kind::tellUserRouted, kAppNode, {}, "default"}, back(kAppNode, std::nullopt), nodeKey(kAppNode, {})},
         StreamState::userRouted},
        {"a user's move is kept", "sink2", {}, {}, record(StreamState::userRouted, true), {}, StreamState::userRouted},
        {"a stream that was unmovable is parked once it can be", {}, {}, {}, record(StreamState::unmovable, true),
         parking(kAppNode, ReturnTarget{}, "-1"), StreamState::parked},
    };
    for (const Case& c : cases) {
        graph.routingTargets.clear();
        graph.nodeTargets.clear();
        graph.returnTargets.clear();
        if (c.routed) graph.routingTargets[kAppNode] = *c.routed;
        if (c.nodeKey) graph.nodeTargets[kAppNode] = *c.nodeKey;
        if (c.returnKey) graph.returnTargets[kAppNode] = *c.returnKey;
        graph.unconfirmed.clear();
        if (c.inFlight) graph.unconfirmed.insert(kAppNode);
        const RoutingPlan result = plan(true, c.records);
        EXPECT_EQ(visible(result), c.expected) << c.name;
        ASSERT_TRUE(result.state.streams.contains(kAppNode)) << c.name;
        EXPECT_EQ(result.state.streams.at(kAppNode).state, c.state) << c.name;
        EXPECT_EQ(result.state.streams.at(kOtherAppNode).state, StreamState::outside) << c.name;
    }
}

TEST_F(RoutingPlannerTest, EveryTappedStreamIsCapturedThroughOurOwnLinksWhateverRoutesIt) {
    const std::set<PlannedLink> expected = {{kAppNode, kAppNode * 10, "FL"}, {kAppNode, kAppNode * 10 + 1, "FR"}};
    theyTapTheApp(true);
    for (const std::optional<std::string>& routed : {std::optional<std::string>{}, std::optional<std::string>{"sink2"},
                                                     std::optional<std::string>{parkNameFor(kOurs)},
                                                     std::optional<std::string>{parkNameFor(kTheirs)}})
        for (const bool muted : {false, true}) {
            graph.routingTargets.clear();
            if (routed) graph.routingTargets[kAppNode] = *routed;
            EXPECT_EQ(plan(muted).links, expected) << routed.value_or("none") << " muted " << muted;
        }
    // Another live run that parks it keeps it: taking it would only move it between two parks.
    graph.routingTargets[kAppNode] = parkNameFor(kTheirs);
    const RoutingPlan held = plan(true);
    EXPECT_EQ(visible(held), std::vector<RoutingAction>{});
    EXPECT_EQ(held.state.streams.at(kAppNode).state, StreamState::heldElsewhere);
}

TEST_F(RoutingPlannerTest, AStoppingRunGivesStreamsToAnotherMutedRunOrBackWhereTheyWere) {
    struct Case {
        const char* name;
        std::optional<bool> theyTapMuted;  // nullopt: they do not tap it
        std::optional<std::string> returnKey;
        std::vector<RoutingAction> expected;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"back to the sink the user chose", {}, "=sink2",
         {back(kAppNode, none), nodeKey(kAppNode, none), target(kAppNode, "sink2")}},
        {"back to the default", {}, "=", {back(kAppNode, none), nodeKey(kAppNode, none), target(kAppNode, none)}},
        // The key that held the user's target changes last: restore-stream stores what it names.
        {"back to both keys a panel set", {}, encodeReturnTarget({.object = "1031", .node = "31"}),
         {back(kAppNode, none), nodeKey(kAppNode, none), nodeKey(kAppNode, "31"), target(kAppNode, "1031")}},
        {"back to the sink restore-stream had chosen", {}, encodeReturnTarget({.node = "31"}),
         {back(kAppNode, none), target(kAppNode, none), nodeKey(kAppNode, none), nodeKey(kAppNode, "31")}},
        // Our record says where it was: both keys as they were, ours gone.
        {"no return key (the metadata was made anew)", {}, {},
         {back(kAppNode, none), nodeKey(kAppNode, none), target(kAppNode, none)}},
        {"another muted run taps it: handed over, where it was kept", true, "=1031",
         parking(kAppNode, std::nullopt, "31", parkNameFor(kTheirs))},
        {"another run taps it unmuted: back where it was", false, "=sink2",
         {back(kAppNode, none), nodeKey(kAppNode, none), target(kAppNode, "sink2")}},
    };
    for (const Case& c : cases) {
        graph = GraphModel{};
        SetUp();
        if (c.theyTapMuted) theyTapTheApp(*c.theyTapMuted);
        graph.routingTargets[kAppNode] = parkNameFor(kOurs);
        if (c.returnKey) graph.returnTargets[kAppNode] = *c.returnKey;
        const RoutingPlan result = plan(true, record(StreamState::parked), true);
        EXPECT_EQ(visible(result), c.expected) << c.name;
        EXPECT_TRUE(result.links.empty()) << c.name;
    }
    // Stopped before the session manager announced our park: what we parked is given back all the
    // same, from our record, our return key included (it lands before the give-back).
    graph = GraphModel{};
    SetUp();
    graph.unconfirmed.insert(kAppNode);
    std::map<std::uint32_t, StreamRecord> parkedRecord = record(StreamState::parked);
    parkedRecord.at(kAppNode).route = ReturnTarget{.node = "31"};
    EXPECT_EQ(visible(plan(true, parkedRecord, true)),
              (std::vector<RoutingAction>{back(kAppNode, std::nullopt), target(kAppNode, std::nullopt),
                                          nodeKey(kAppNode, std::nullopt), nodeKey(kAppNode, "31")}));

    // A route that someone else chose meanwhile is theirs.
    graph.routingTargets[kAppNode] = "sink2";
    EXPECT_EQ(visible(plan(true, record(StreamState::userRouted, true), true)), std::vector<RoutingAction>{});
}

TEST_F(RoutingPlannerTest, StreamsOutsideTheTapAreSentBackFromUsAndFromKilledRuns) {
    struct Case {
        const char* name;
        bool muted;
        std::string routed;
        std::optional<std::string> nodeKey;
        std::optional<std::string> returnKey;
        std::vector<RoutingAction> expected;
    };
    const Case cases[] = {
        {"routed to our park by someone else", true, parkNameFor(kOurs), {}, {},
         {{Kind::tellSentBack, kOtherAppNode, {}, "park"}, target(kOtherAppNode, {})}},
        // A panel moves by serial and writes both keys; the node key must go too, or the policy
        // would follow it back into the park.
        {"moved to our park in a panel", true, "1041", "41", {},
         {{Kind::tellSentBack, kOtherAppNode, {}, "park"}, target(kOtherAppNode, {}), nodeKey(kOtherAppNode, {})}},
        {"routed to our capture node (a remembered target)", false, kOurs, {}, {},
         {{Kind::tellSentBack, kOtherAppNode, {}, {}}, target(kOtherAppNode, {})}},
        {"left behind by a killed run", false, kDead, {}, "=sink2",
         {back(kOtherAppNode, std::nullopt), nodeKey(kOtherAppNode, {}), target(kOtherAppNode, "sink2")}},
        {"a live run's park is that run's business", true, parkNameFor(kTheirs), {}, "=sink2", {}},
        // Its first streams are routed there while its guardian is still making the park.
        {"a starting run's park, not made yet", false, parkNameFor(kStarting), {}, "=sink2", {}},
        {"the user's own route", true, "sink2", "31", {}, {}},
    };
    node(51, 6, "Audio/Sink", parkNameFor(kTheirs), {"FL", "FR"}, false);
    node(60, 6, "Stream/Input/Audio", kStarting, {"FL", "FR"}, false);
    for (const Case& c : cases) {
        graph.routingTargets = {{kOtherAppNode, c.routed}};
        graph.nodeTargets.clear();
        if (c.nodeKey) graph.nodeTargets[kOtherAppNode] = *c.nodeKey;
        graph.returnTargets.clear();
        if (c.returnKey) graph.returnTargets[kOtherAppNode] = *c.returnKey;
        const RoutingPlan result = plan(c.muted);
        EXPECT_EQ(visible(result, kOtherAppNode), c.expected) << c.name;
        if (result.state.streams.contains(kOtherAppNode)) {
            EXPECT_EQ(result.state.streams.at(kOtherAppNode).state, StreamState::outside) << c.name;
        }
        for (const PlannedLink& link : result.links) EXPECT_NE(link.outputNode, kOtherAppNode) << c.name;
    }
    // A stream outside the tap that a panel moves into our park goes back where it was routed
    // before, as the plans before the move saw it (the move wrote over both keys).
    graph.routingTargets.clear();
    graph.returnTargets.clear();
    graph.nodeTargets = {{kOtherAppNode, "31"}};
    const RoutingPlan before = plan(true);
    EXPECT_EQ(visible(before, kOtherAppNode), std::vector<RoutingAction>{});
    graph.routingTargets = {{kOtherAppNode, "1041"}};
    graph.nodeTargets = {{kOtherAppNode, "41"}};
    const std::vector<RoutingAction> sendBack = {{Kind::tellSentBack, kOtherAppNode, {}, "park"},
                                                 target(kOtherAppNode, {}), nodeKey(kOtherAppNode, {}),
                                                 nodeKey(kOtherAppNode, "31")};
    const RoutingPlan sentBack = plan(true, before.state.streams);
    EXPECT_EQ(visible(sentBack, kOtherAppNode), sendBack);
    // Until the give-back lands its way back is kept: when the writes are given up on (or the
    // user moves it into the park again first), it goes back there again, never to the default.
    graph.unconfirmed.insert(kOtherAppNode);
    const RoutingPlan waiting = plan(true, sentBack.state.streams);
    EXPECT_EQ(visible(waiting, kOtherAppNode), std::vector<RoutingAction>{});
    graph.unconfirmed.clear();
    EXPECT_EQ(visible(plan(true, waiting.state.streams), kOtherAppNode), sendBack);

    // An unmuted tap tidies a killed run's keys on the streams it taps too, and routes nothing else.
    graph.routingTargets = {{kAppNode, kDead}};
    graph.returnTargets = {{kAppNode, "="}};
    EXPECT_EQ(visible(plan(false)), (std::vector<RoutingAction>{back(kAppNode, std::nullopt), nodeKey(kAppNode, {}),
                                                                 target(kAppNode, {})}));
}

TEST_F(RoutingPlannerTest, SaysOnceWhyAStreamCannotBeMuted) {
    struct Case {
        const char* name;
        bool hasMetadata;
        bool dontReconnect;
        const char* reason;
    };
    const Case cases[] = {
        {"no session manager", false, false, "no session manager metadata"},
        {"the stream refuses moves", true, true, "the stream refuses to be moved"},
    };
    for (const Case& c : cases) {
        graph.nodes.at(kAppNode).dontReconnect = c.dontReconnect;
        const RoutingPlan first = plan(true, {}, false, c.hasMetadata);
        EXPECT_EQ(visible(first), (std::vector<RoutingAction>{{Kind::tellUnmovable, kAppNode, {}, c.reason}})) << c.name;
        EXPECT_EQ(first.links.size(), 2U) << c.name;
        EXPECT_EQ(visible(plan(true, first.state.streams, false, c.hasMetadata)), std::vector<RoutingAction>{}) << c.name;
    }
}

TEST_F(RoutingPlannerTest, ParksANewStreamBeforeItsFirstLinkAndLinksItAfter) {
    // A new stream is parked at once, before the session manager links it anywhere; our links
    // wait for that first link (a Pulse stream is set up by it).
    graph.links.erase(800);
    const RoutingPlan fresh = plan(true);
    EXPECT_EQ(visible(fresh), parking(kAppNode, ReturnTarget{}, "-1"));
    EXPECT_TRUE(fresh.links.empty());
    graph.links[802] = LinkEntry{.id = 802, .outputNode = kAppNode, .inputNode = 41, .clientID = 7};
    const RoutingPlan linked = plan(true, fresh.state.streams);
    EXPECT_EQ(linked.links.size(), 2U);
    // A restarted session manager takes its links away for a while: ours stay.
    graph.links.erase(802);
    EXPECT_EQ(plan(true, linked.state.streams).links, linked.links);

}

TEST_F(RoutingPlannerTest, LinksAStreamThatIsParkedFromASurroundSinkOnlyOnceItIsStereo) {
    // On a 5.1 sink its adapter gave it six ports; the park reshapes it to two.
    node(kAppNode, 1, "Stream/Output/Audio", "app", {"FL", "FR", "FC", "LFE", "RL", "RR"}, true);
    graph.nodes.at(kAppNode).contentChannels = {"FL", "FR"};
    const RoutingPlan parked = plan(true);
    EXPECT_EQ(visible(parked), parking(kAppNode, ReturnTarget{}, "-1"));
    EXPECT_TRUE(parked.links.empty());
    graph.routingTargets[kAppNode] = parkNameFor(kOurs);
    EXPECT_TRUE(plan(true, parked.state.streams).links.empty());
    for (std::uint32_t c = 2; c < 6; ++c) graph.ports.erase(kAppNode * 10 + c);
    EXPECT_EQ(plan(true, parked.state.streams).links,
              (std::set<PlannedLink>{{kAppNode, kAppNode * 10, "FL"}, {kAppNode, kAppNode * 10 + 1, "FR"}}));
    // Unmuted, the same stream is linked where it is.
    graph = GraphModel{};
    SetUp();
    node(kAppNode, 1, "Stream/Output/Audio", "app", {"FL", "FR", "FC", "LFE", "RL", "RR"}, true);
    graph.nodes.at(kAppNode).contentChannels = {"FL", "FR"};
    EXPECT_EQ(plan(false).links.size(), 2U);
}

TEST_F(RoutingPlannerTest, WaitsForAClientsIdentityAndForgetsStreamsThatAreGone) {
    graph.clients.at(1).infoReceived = false;
    const RoutingPlan unknown = plan(true, record(StreamState::parked));
    EXPECT_EQ(visible(unknown), std::vector<RoutingAction>{});
    EXPECT_TRUE(unknown.links.empty());
    EXPECT_EQ(unknown.state.streams.at(kAppNode), record(StreamState::parked).at(kAppNode));  // kept until known

    // The node ID came back for another stream: its record is not that stream's.
    graph.clients.at(1).infoReceived = true;
    graph.nodes.at(kAppNode).serial = 5555;
    const RoutingPlan reused = plan(true, record(StreamState::userRouted, true));
    EXPECT_EQ(reused.state.streams.at(kAppNode).state, StreamState::parked);
    graph.nodes.erase(kAppNode);
    EXPECT_FALSE(plan(true, record(StreamState::parked)).state.streams.contains(kAppNode));
}

TEST_F(RoutingPlannerTest, OwnLinksAreMadeAnewGivenUpOrLeftAloneByTheirRecords) {
    using State = LinkRecord::State;
    const PlannedLink left{kAppNode, kAppNode * 10, "FL"};
    const PlannedLink right{kAppNode, kAppNode * 10 + 1, "FR"};
    const Clock::time_point t0{std::chrono::seconds(100)};
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    const auto links = [&](LinkRecord l, LinkRecord r) { return std::map<PlannedLink, LinkRecord>{{left, l}, {right, r}}; };
    const LinkRecord active{State::active, t0};
    struct Case {
        const char* name;
        std::map<PlannedLink, LinkRecord> before;
        Clock::time_point now;
        std::vector<PlannedLink> drop;
        std::vector<PlannedLink> create;
        std::vector<RoutingAction> said;
        std::optional<Clock::time_point> wake;
        std::uint32_t formats = 1;
        std::uint32_t losses = 0;
        bool stopping = false;
    };
    const Case cases[] = {
        {"new links are asked for", {}, t0, {}, {left, right}, {}, {}},
        {"flowing links are left alone", links(active, active), t0, {}, {}, {}, {}},
        {"paused beside a flowing sibling: waited for", links({State::paused, t0}, active), t0 + ms(100), {}, {}, {},
         t0 + kStuckLinkTime},
        {"paused beside a flowing sibling for too long: made anew", links({State::paused, t0}, active),
         t0 + kStuckLinkTime, {left}, {left}, {{Kind::tellRelinking, 0, "1", "links were lost"}}, {}},
        {"both paused: a link that is still starting", links({State::paused, t0}, {State::paused, t0}), t0 + ms(900),
         {}, {}, {}, {}},
        {"gone while its ports live: made anew", links({State::gone, t0}, active), t0, {left}, {left},
         {{Kind::tellRelinking, 0, "1", "links were lost"}}, {}},
        {"refused: asked for again", links({State::refused, t0, 1, "busy"}, active), t0, {left}, {left}, {}, {}},
        {"refused for the last time: given up, said once", links({State::refused, t0, kMaxLinkFailures, "busy"}, active),
         t0, {left}, {}, {{Kind::tellGaveUp, kAppNode, "busy", "FL"}}, {}},
        {"given up: never asked for again", links({State::none, t0, kMaxLinkFailures, "busy"}, active), t0, {}, {}, {},
         {}},
        {"the capture node configured anew after the session manager came back: waited for",
         links(active, active), t0, {}, {}, {}, t0 + kSettleTime, 2, 1},
        {"stopping: every link goes", links(active, {State::paused, t0}), t0, {left, right}, {}, {}, {}, 1, 0, true},
    };
    for (const Case& c : cases) {
        const TapSelection selection({.processes = {{kApp}}, .muted = false}, kUs);
        const RoutingState before{.links = c.before, .formatsSeen = 1, .lossesSeen = 0};
        const RoutingPlan result = planRouting({.graph = graph,
                                                .selection = selection,
                                                .captureName = kOurs,
                                                .stopping = c.stopping,
                                                .now = c.now,
                                                .captureFormats = c.formats,
                                                .sessionManagerLosses = c.losses},
                                               before);
        EXPECT_EQ(result.drop, c.drop) << c.name;
        EXPECT_EQ(result.create, c.create) << c.name;
        EXPECT_EQ(visible(result), c.said) << c.name;
        EXPECT_EQ(result.wake, c.wake) << c.name;
    }

    // Once settled, a reconfigured node's links are all made anew.
    const TapSelection selection({.processes = {{kApp}}, .muted = false}, kUs);
    const auto planAt = [&](const RoutingState& state, Clock::time_point now) {
        return planRouting({.graph = graph, .selection = selection, .captureName = kOurs, .now = now,
                            .captureFormats = 2, .sessionManagerLosses = 1},
                           state);
    };
    const RoutingPlan waiting = planAt({.links = links(active, active), .formatsSeen = 1}, t0);
    const RoutingPlan settled = planAt(waiting.state, t0 + kSettleTime);
    EXPECT_EQ(settled.drop, (std::vector<PlannedLink>{left, right}));
    EXPECT_EQ(settled.create, (std::vector<PlannedLink>{left, right}));
    EXPECT_EQ(visible(settled),
              (std::vector<RoutingAction>{{Kind::tellRelinking, 0, "2", "the capture node was configured again"}}));
    EXPECT_FALSE(settled.wake);

    // A link the server already has between the two ports is not asked for a second time; the
    // refusals of a port that went are forgotten.
    graph.links[902] = LinkEntry{.id = 902, .outputNode = kAppNode, .outputPort = left.outputPort, .inputNode = 40,
                                 .inputPort = 400, .clientID = 5};
    EXPECT_EQ(planAt({.links = {{right, active}}, .formatsSeen = 2, .lossesSeen = 1}, t0).create,
              std::vector<PlannedLink>{});
    graph.ports.erase(left.outputPort);
    EXPECT_FALSE(planAt({.links = links({State::none, t0, kMaxLinkFailures, "busy"}, active), .formatsSeen = 2,
                         .lossesSeen = 1},
                        t0)
                     .state.links.contains(left));
}

TEST(ReturnTarget, KeepsEachKeyAndItsAbsenceAndReadsTheOldForm) {
    const ReturnTarget targets[] = {
        {},
        {.object = "sink2"},
        {.object = "-1"},
        {.node = "31"},
        {.object = "1031", .node = "31"},
        {.object = "a \"quoted\" \\ name", .node = ""},
    };
    for (const ReturnTarget& target : targets)
        EXPECT_EQ(decodeReturnTarget(encodeReturnTarget(target)), target) << encodeReturnTarget(target);
    // Left by a run of an earlier version, which kept "target.object" alone.
    EXPECT_EQ(decodeReturnTarget("="), ReturnTarget{});
    EXPECT_EQ(decodeReturnTarget("=sink2"), ReturnTarget{.object = "sink2"});
    EXPECT_EQ(decodeReturnTarget("not json"), ReturnTarget{});
}

}  // namespace
}  // namespace brevlo::pw

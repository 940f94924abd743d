// What a tap does to the graph, decided from the graph alone: a pure function from the graph
// model and one record per tracked stream to the links we want into the capture node and the
// changes we make to the session manager's "default" metadata. TapRouter carries the plan out.
//
// Mechanism. Every tapped stream reaches the capture node through links we make ourselves, muted
// or not; the session manager never links anything into the capture node, so it never reshapes
// it. A muted stream is routed ("target.object") to a park: a null sink of this run ("Audio/Duplex",
// see makeParkNode), stereo, at the lowest priority, which nobody hears. Facts it rests on (WirePlumber 0.4.13):
//  - si-standard-link shapes the stream side to a device's format and leaves the device alone,
//    but shapes an input *stream* (as the capture node is) to the app's format
//    (modules/module-si-standard-link.c:558-564, configure_adapter :433-443).
//  - Any class not starting with "Stream/" is a device (src/scripts/create-item.lua:48-54); a
//    device's ports are configured once, when it is activated
//    (modules/module-si-audio-adapter.c:566-567).
//  - The default sink is the "Audio/Sink" or "Audio/Duplex" of highest priority.session
//    (modules/module-default-nodes.c:280-306, :336-345): the park, at the lowest, is never it
//    while another sink exists, and a stream without a target goes to the default
//    (src/scripts/policy-node.lua:505-529).
//  - A target is found by node.name (policy-node.lua:315-325); "target.object" in the metadata
//    wins over the node's own properties and over "target.node" (:286-300); a target that is
//    gone sends a stream that may reconnect to the default (:683-685).
//  - pipewire-pulse answers a Pulse stream's creation only when the stream is first linked to a
//    sink, "Audio/Sink" or "Audio/Duplex" (pipewire 0.3.65 module-protocol-pulse/pulse-server.c:1248-1255, 882-889;
//    collect.c:105-122): a stream routed to the park before its first link is answered by the
//    park's link and plays (manager.c:958-965); our own links wait for the session manager's first link, since a
//    link into our (non-sink) capture node would not answer it.
//
// Each stream's original target is kept in the same metadata under kReturnTargetKey, so that
// whichever run gives the stream back (this one, another one handing over, or any later run
// tidying up after a killed one) puts it where it was.
//
// The user's memory. WirePlumber's restore-stream remembers, per kind of stream, the node.name of
// the target that the last change of a stream's "target.object" or "target.node" resolved to
// (0.4.13 restore-stream.lua:127-182; 0.5.8 node/state-stream.lua:200-260, the same rule), and
// writes it to its state file a second later (:93-104). A park written alone would therefore
// replace the sink the user chose for the app, in this session and in later ones, and a plain
// delete when giving it back would erase it. So every write of ours ends with a change that
// resolves to the user's own target again: while parked, "target.node" is set anew to that
// target's ID ("-1", no target, when there was none), which restore-stream stores and the policy
// ignores while "target.object" is set (policy-node.lua:286-300); giving back ends with the key
// that held the user's target. The stored value is then the one it was before, whenever the
// session manager saves it, even if the run is killed. A change is an event only when the value
// differs (pipewire 0.3.65 src/pipewire/impl-metadata.c:174-216), hence a delete before each set.
//
// The planner reads the routing keys as the server has confirmed them (GraphModel::unconfirmed):
// a stream with writes of ours still on their way keeps its state until they land, so that
// neither our own old keys nor another run's writes that crossed ours are taken for a decision.
//
// Steps, for every Stream/Output/Audio node, in order:
//   | when                                      | what                      | why                                                   |
//   |-------------------------------------------|---------------------------|-------------------------------------------------------|
//   | its client is not known yet                | keep the record, no links | selection needs the client's PID                      |
//   | not in the tap, routed to us or to a dead  | release it                | a stream left the tap, restore-stream or a stranger   |
//   |   Brevlo node                              |                           |   sent it here, or a killed run could not give it back |
//   | in the tap                                 | links from its own        | the capture hears every tapped stream the same way,   |
//   |                                            |   channels' ports         |   whoever routes it                                   |
//   | unmuted tap                                | nothing more              | its route is the user's                               |
//   | muted, no metadata / refuses moves         | unmovable, said once      | it stays audible; the user must know                  |
//   | our writes to it not confirmed yet        | as it was, nothing written| the keys show what held before, not a decision        |
//   | muted, we parked it, the user routed it    | user-routed, said once,   | the user's move wins; it stays captured              |
//   |   elsewhere                                |   return key dropped      |                                                       |
//   | muted, routed to our park                  | parked                    | (handed over by another run, or ours)                 |
//   | muted, routed to another live run's park   | held elsewhere            | that run mutes it; taking it would cut its route      |
//   | muted, anything else                       | remember where it was,    | off its device before the policy links it anywhere    |
//   |                                            |   route it to our park    |                                                       |
//   | stopping                                   | release every stream      | another muted run that taps it gets it (no blip),     |
//   |                                            |   routed to our park      |   otherwise it goes back where it was                 |
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/graph_model.h"
#include "platform/pipewire/tap_selection.h"

namespace brevlo::pw {

// kReturnTargetKey's value: where the stream was routed before any run parked it, both keys as
// they were (absent: the key was not set).
struct ReturnTarget {
    std::optional<std::string> object;  // "target.object"
    std::optional<std::string> node;    // "target.node"

    friend bool operator==(const ReturnTarget&, const ReturnTarget&) = default;
};

enum class StreamState {
    outside,        // not in the tap: only its route is remembered
    linked,         // unmuted tap: our links beside its route
    parked,         // routed to our park: off every device
    heldElsewhere,  // another live run parks it
    userRouted,     // the user routed it elsewhere after we parked it
    unmovable,      // cannot be muted (no session manager, or it refuses moves)
};

// What a router remembers of one stream between plans.
struct StreamRecord {
    std::uint64_t serial = 0;  // node IDs are reused; the serial is not
    StreamState state = StreamState::linked;
    bool told = false;  // the info line for its state was written
    // The session manager has linked it once: its ports are set up, and our links may follow.
    // Kept when its links go (a restarted session manager takes a while to link it again).
    bool settled = false;
    // Outside the tap: its routing keys as last seen naming no Brevlo node, so that a stream that
    // a user moves into our park (a sound panel lists it) goes back where it was. Parked by us:
    // where it was routed when we parked it, for a stop that comes before the session manager has
    // announced our keys.
    ReturnTarget route;

    friend bool operator==(const StreamRecord&, const StreamRecord&) = default;
};

// One link of ours into the capture node, between plans: what the server last said of it.
struct LinkRecord {
    enum class State {
        none,       // not asked for now; only its refusals are remembered
        requested,  // asked for, no word yet
        paused,     // made, not flowing yet (a new link passes through it for a cycle or two)
        active,     // flowing
        gone,       // the server removed it (a port of it went, or our node was configured anew)
        refused,    // the server refused it
    };
    State state = State::none;
    Clock::time_point since{};  // when it entered that state
    int refusals = 0;           // while its output port lives
    std::string refusal;        // the server's last word on a refusal

    friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// All that a router keeps between plans.
struct RoutingState {
    std::map<std::uint32_t, StreamRecord> streams;  // by node ID
    std::map<PlannedLink, LinkRecord> links;
    std::uint32_t formatsSeen = 0;  // the capture node's formats, counted when last planned
    std::uint32_t lossesSeen = 0;   // the session manager's losses, likewise
    std::optional<Clock::time_point> rebuildDue;

    friend bool operator==(const RoutingState&, const RoutingState&) = default;
};

struct RoutingContext {
    const GraphModel& graph;
    const TapSelection& selection;
    std::string captureName;  // our capture node's node.name
    std::string parkName;     // our park's node.name; empty for an unmuted tap
    bool hasMetadata = true;  // the session manager's "default" metadata is there
    bool stopping = false;
    Clock::time_point now{};
    std::uint32_t captureFormats = 0;        // formats set on the capture node so far
    std::uint32_t sessionManagerLosses = 0;  // times the session manager's metadata went
};

struct RoutingAction {
    enum class Kind {
        setTarget,       // "target.object" of `node` := value (nullopt: delete)
        setNodeTarget,   // "target.node" of `node` := value (nullopt: delete)
        setReturn,       // kReturnTargetKey of `node` := value (nullopt: delete)
        announce,        // debug: a stream joined the tap, or changed route (detail: "moved"/"linked")
        tellUnmovable,   // info: cannot mute it (detail: why)
        tellUserRouted,  // info: the user's move won (detail: the target)
        tellSentBack,    // a stream not in the tap was routed to us (detail: "park" when the user
                         // moved it to our park, an info line; otherwise a debug line)
        tellRelinking,   // debug: own links made anew (detail: how many, and why)
        tellGaveUp,      // error: a link the server keeps refusing (node: the app's node; detail:
                         // our input channel; value: the server's last word)
    };
    Kind kind;
    std::uint32_t node = 0;
    std::optional<std::string> value;
    std::string detail;

    friend bool operator==(const RoutingAction&, const RoutingAction&) = default;
};

struct RoutingPlan {
    RoutingState state;
    std::set<PlannedLink> links;        // every own link wanted into the capture node
    std::vector<PlannedLink> drop;      // own links to remove (their records say why)
    std::vector<PlannedLink> create;    // own links to ask for
    std::vector<RoutingAction> actions;  // in order
    std::optional<Clock::time_point> wake;  // plan again then, if nothing happens before
};

// The link rules, with the times they rest on:
//   | when                                          | what                   | why                               |
//   |-----------------------------------------------|------------------------|-----------------------------------|
//   | the capture node was configured anew after    | every own link made    | a restarted session manager       |
//   |   the session manager came back, kSettleTime  |   anew                 |   configures our ports again:     |
//   |   ago                                         |                        |   links stay "active", carry none |
//   | paused kStuckLinkTime while a sibling of the  | made anew              | it lost its place in the graph's  |
//   |   same app flows                              |                        |   schedule: a silent channel      |
//   | gone while both its ports live                | made anew              | our node was reconfigured, or     |
//   |                                               |                        |   someone destroyed it            |
//   | refused kMaxLinkFailures times                | given up, said once    | asking again repeats the refusal  |
//   | its output port went                          | refusals forgotten     | a new port is another link        |
//   | the server has a link between the two ports   | not asked for          | it refuses a second one           |
RoutingPlan planRouting(const RoutingContext& context, const RoutingState& state);

// The link rules' times, for the tests.
inline constexpr auto kSettleTime = std::chrono::milliseconds(200);  // the session manager takes well under this
inline constexpr auto kStuckLinkTime = std::chrono::milliseconds(250);
inline constexpr int kMaxLinkFailures = 3;

// The park of a capture node: named after it, so that any run can tell whether another run's
// capture node mutes (it has a park) and where to hand a stream over to.
std::string parkNameFor(const std::string& captureName);

std::string encodeReturnTarget(const ReturnTarget& target);
// Also reads the "=target" of earlier versions, which kept "target.object" alone.
ReturnTarget decodeReturnTarget(const std::string& value);

}  // namespace brevlo::pw

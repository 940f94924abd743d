// Keeps a tap's apps flowing into the capture node while the graph changes: our own links beside
// the apps' sink links when unmuted, a move through the "default" metadata when muted. Runs on
// the loop thread (on every graph change) and under the connection's lock from the main thread.
//
// A muted move names the capture node by its node.name, never by serial: the session manager
// remembers a move's target per kind of stream only when it can look the target up by serial, so
// a name leaves nothing behind that could route a later stream here, in this run or any other.
// Whatever is found in a node's "target.object" decides the route: our name (moved), another
// Brevlo's live capture node (that run mutes it; we link beside), nothing or a stale Brevlo name
// (we move it), anything else (the user's choice: it wins, we link beside).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/capture_stream.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/tap_selection.h"

struct spa_source;

namespace brevlo::pw {

// One per capture stream that has a tap. Owns the links it made into the capture node, what it
// claimed in the "default" metadata with the target each node had before, and a timer on the loop
// for the next step that is due. Every method runs with the connection's lock held: reconcile on
// the loop thread, start and stop on the main thread.
class TapRouter {
public:
    TapRouter(PipeWireConnection& connection, CaptureStream& stream, TapSelection selection);
    ~TapRouter();

    TapRouter(const TapRouter&) = delete;
    TapRouter& operator=(const TapRouter&) = delete;

    const TapSelection& selection() const { return selection_; }

    void start();
    void reconcile();
    // Hands every moved app back where it was routed before and drops our links. A round trip
    // afterwards makes sure the server has seen it before the connection goes.
    void stop();

private:
    struct OwnLink;
    enum class Route { linked, moved };

    // The capture node's input ports, by channel and in order.
    struct CaptureInputs {
        struct Input {
            std::string name;
            std::uint32_t id = 0;
        };
        std::map<std::string, Input> byChannel;
        std::vector<std::string> layout;  // in port order
    };

    // The steps of a reconcile, in order. `wake` collects when the next one is due.
    void rebuildAfterReconfiguration(std::uint32_t captureNode, std::optional<Clock::time_point>& wake);
    void forgetWhatIsGone();
    void retireStuckLinks(std::optional<Clock::time_point>& wake);
    // Moves or links every node the tap selects; returns the links of ours that it wants.
    std::set<PlannedLink> routeSelectedNodes(const NodeEntry& capture, const std::vector<std::string>& layout,
                                             std::optional<Clock::time_point>& wake);
    void makeLinks(const std::set<PlannedLink>& wanted, const NodeEntry& capture, const CaptureInputs& inputs);
    void tidyStaleTargets();
    void sendBackStrangers(const NodeEntry& capture);

    // How a muted tap takes a selected node: moved into the capture node, or linked beside its
    // route when it cannot or may not be moved.
    std::optional<Route> mutedRoute(const NodeEntry& node, bool& claimNow, Clock::time_point now,
                                    std::optional<Clock::time_point>& wake);
    void claim(const NodeEntry& node);
    void release(std::uint32_t node);
    bool isLiveCaptureNode(const std::string& name) const;
    void createLink(const PlannedLink& planned, std::uint32_t captureNode, const std::string& inputPort);
    void dropLinksOf(std::uint32_t node);
    void rebuildLinks(std::uint32_t captureNode);
    void keepOnlyOwnSound(const NodeEntry& node, const NodeEntry& capture, const std::vector<std::string>& layout);
    void announce(const NodeEntry& node, Route route);
    void armTimer(Clock::time_point due);
    void scheduleReconcile();

    PipeWireConnection& connection_;
    CaptureStream& stream_;
    const TapSelection selection_;
    bool active_ = false;
    Clock::time_point startedAt_{};
    std::map<PlannedLink, std::unique_ptr<OwnLink>> links_;
    std::map<PlannedLink, int> failures_;
    // Keyed by node ID with the node's serial, because IDs are reused.
    std::map<std::uint32_t, std::uint64_t> claimed_;     // we set its routing target
    std::map<std::uint32_t, Clock::time_point> unfedSince_;  // moved, but no link into us
    std::map<std::uint32_t, std::uint64_t> userRouted_;  // the user moved it away from us
    std::map<std::uint32_t, std::uint64_t> unmovable_;   // told why it stays audible
    std::map<std::uint32_t, std::pair<std::uint64_t, Route>> announced_;
    // The routing target a node had before we claimed it, given back on release.
    std::map<std::uint32_t, std::optional<std::string>> previousTargets_;
    std::uint32_t formatsSeen_ = 0;
    std::uint32_t lossesSeen_ = 0;
    std::optional<Clock::time_point> rebuildDue_;
    spa_source* timer_ = nullptr;
    spa_source* deferred_ = nullptr;
};

}  // namespace brevlo::pw

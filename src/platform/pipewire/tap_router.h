// Keeps a tap's apps flowing into the capture node while the graph changes: our own links beside
// the apps' sink links when unmuted, a move through the "default" metadata when muted. Runs on
// the loop thread (on every graph change) and under the connection's lock from the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/pipewire/capture_stream.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/tap_selection.h"

struct spa_source;

namespace brevlo::pw {

class TapRouter {
public:
    TapRouter(PipeWireConnection& connection, CaptureStream& stream, TapSelection selection);
    ~TapRouter();

    TapRouter(const TapRouter&) = delete;
    TapRouter& operator=(const TapRouter&) = delete;

    const TapSelection& selection() const { return selection_; }

    void start();
    void reconcile();
    // Hands every moved app back to the session manager and drops our links. A round trip
    // afterwards makes sure the server has seen it before the connection goes.
    void stop();

private:
    struct OwnLink;

    void createLink(const PlannedLink& planned, std::uint32_t captureNode, const std::string& inputPort);
    void dropLinksOf(std::uint32_t node);
    void move(const NodeEntry& node, std::uint64_t captureSerial);
    void clearTarget(std::uint32_t node, bool alsoTargetNode);
    void announce(const NodeEntry& node, const char* how);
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
    std::map<std::uint32_t, std::uint64_t> moved_;
    std::map<std::uint32_t, std::uint64_t> evicted_;
    std::map<std::uint32_t, std::uint64_t> announced_;
    spa_source* timer_ = nullptr;
    spa_source* deferred_ = nullptr;
};

}  // namespace brevlo::pw

#include "platform/pipewire/tap_router.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "utils/brevlo_logger.h"

namespace brevlo::pw {

namespace {

// A Pulse stream moved while it is still being set up stays silent for good; one that has played
// for a moment moves cleanly.
constexpr auto kNewStreamMoveDelay = std::chrono::milliseconds(100);
// Creating the same link again after this many refusals would only repeat the refusal.
constexpr int kMaxLinkFailures = 3;

template <typename Map>
void pruneGone(Map& entries, const GraphModel& graph) {
    std::erase_if(entries, [&](const auto& entry) {
        const auto node = graph.nodes.find(entry.first);
        return node == graph.nodes.end() || node->second.serial != entry.second;
    });
}

}  // namespace

struct TapRouter::OwnLink {
    TapRouter* router = nullptr;
    PlannedLink planned;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool dead = false;

    ~OwnLink() {
        if (!proxy) return;
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);  // linger=false: the server removes the link with the proxy
    }
};

TapRouter::TapRouter(PipeWireConnection& connection, CaptureStream& stream, TapSelection selection)
    : connection_(connection), stream_(stream), selection_(std::move(selection)) {}

TapRouter::~TapRouter() {
    stop();
    if (timer_) pw_loop_destroy_source(connection_.loop(), timer_);
    if (deferred_) pw_loop_destroy_source(connection_.loop(), deferred_);
}

void TapRouter::start() {
    if (active_) return;
    active_ = true;
    startedAt_ = Clock::now();
    timer_ = pw_loop_add_timer(
        connection_.loop(), [](void* data, std::uint64_t) { static_cast<TapRouter*>(data)->reconcile(); }, this);
    deferred_ = pw_loop_add_event(
        connection_.loop(), [](void* data, std::uint64_t) { static_cast<TapRouter*>(data)->reconcile(); }, this);
    reconcile();
}

void TapRouter::scheduleReconcile() {
    if (deferred_) pw_loop_signal_event(connection_.loop(), deferred_);
}

void TapRouter::reconcile() {
    if (!active_ || !connection_.isConnected()) return;
    const GraphModel& graph = connection_.graph();
    const NodeEntry* capture = stream_.node();
    if (!capture || !capture->serial) return;

    std::map<std::string, std::string> inputPorts;  // channel -> port name
    for (const PortEntry* port : graph.portsOf(capture->id, false)) inputPorts[port->channel] = port->name;

    pruneGone(moved_, graph);
    pruneGone(evicted_, graph);
    pruneGone(announced_, graph);
    std::erase_if(links_, [](const auto& entry) { return entry.second->dead; });
    std::erase_if(failures_, [&](const auto& entry) { return !graph.ports.contains(entry.first.outputPort); });

    const TapSpec& spec = selection_.spec();
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> nextMove;
    std::set<PlannedLink> wanted;
    for (const auto& [id, node] : graph.nodes) {
        const std::optional<bool> selected = selection_.selects(graph, node, capture->id);
        if (!selected.value_or(false)) {
            if (moved_.contains(id)) {
                clearTarget(id, false);
                moved_.erase(id);
            }
            continue;
        }
        if (spec.muted && moved_.contains(id)) continue;
        // A move needs the session manager's metadata and a stream that allows moving.
        const bool movable = !node.dontReconnect && connection_.defaultMetadata() != nullptr;
        if (spec.muted && movable) {
            const Clock::time_point due = node.firstSeen + kNewStreamMoveDelay;
            if (node.firstSeen < startedAt_ || now >= due) {
                // The session manager links the moved app to us; ours would collide with its links.
                dropLinksOf(id);
                move(node, *capture->serial);
                continue;
            }
            // Until it moves, our own links let it be heard in the capture from its start.
            nextMove = std::min(nextMove.value_or(due), due);
        } else if (spec.muted && !announced_.contains(id)) {
            log()->info("Cannot mute a tapped stream, so it stays audible",
                        LogContext{{"node_id", std::to_string(id)},
                                   {"node_name", node.name},
                                   {"reason", node.dontReconnect ? "the stream refuses to be moved"
                                                                 : "no session manager metadata"}});
        }
        bool linked = false;
        for (PlannedLink& planned : TapSelection::linksFor(graph, node)) {
            if (!inputPorts.contains(planned.inputChannel)) continue;
            linked = true;
            wanted.insert(std::move(planned));
        }
        if (linked && !announced_.contains(id)) announce(node, "linked");
    }

    std::erase_if(links_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    for (const PlannedLink& planned : wanted) {
        if (links_.contains(planned) || failures_[planned] >= kMaxLinkFailures) continue;
        createLink(planned, capture->id, inputPorts[planned.inputChannel]);
    }

    // Anything else that feeds our node was routed here by the session manager on its own, for
    // instance from a target it remembered: send it back where it came from.
    for (const auto& [id, link] : graph.links) {
        if (link.inputNode != capture->id || link.clientID == capture->clientID || moved_.contains(link.outputNode) ||
            evicted_.contains(link.outputNode))
            continue;
        const auto node = graph.nodes.find(link.outputNode);
        if (node == graph.nodes.end() || !node->second.serial) continue;
        clearTarget(link.outputNode, true);
        evicted_[link.outputNode] = *node->second.serial;
        log()->debug("Sent back a stream routed to the capture node by someone else",
                     LogContext{{"node_id", std::to_string(link.outputNode)}, {"node_name", node->second.name}});
    }

    if (nextMove) armTimer(*nextMove);
}

void TapRouter::createLink(const PlannedLink& planned, std::uint32_t captureNode, const std::string& inputPort) {
    // The app side by ID, read from its global just now; our side by port name, which survives
    // a reconfiguration of our ports where IDs do not.
    const std::string outputNode = std::to_string(planned.outputNode);
    const std::string outputPort = std::to_string(planned.outputPort);
    const std::string inputNode = std::to_string(captureNode);
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_NODE, inputNode.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, inputPort.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(connection_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
    if (!proxy) {
        ++failures_[planned];
        return;
    }
    auto link = std::make_unique<OwnLink>();
    link->router = this;
    link->planned = planned;
    link->proxy = proxy;
    static const pw_proxy_events events = {
        .version = PW_VERSION_PROXY_EVENTS,
        .removed =
            [](void* data) {
                auto* self = static_cast<OwnLink*>(data);
                self->dead = true;
                self->router->scheduleReconcile();
            },
        .error =
            [](void* data, int, int res, const char* message) {
                auto* self = static_cast<OwnLink*>(data);
                if (!self->dead) {
                    self->dead = true;
                    ++self->router->failures_[self->planned];
                    log()->debug("Link refused", LogContext{{"output_port", std::to_string(self->planned.outputPort)},
                                                            {"input", self->planned.inputChannel},
                                                            {"error", std::to_string(res)},
                                                            {"message", message ? message : ""}});
                }
                self->router->scheduleReconcile();
            }};
    pw_proxy_add_listener(proxy, &link->listener, &events, link.get());
    links_[planned] = std::move(link);
}

void TapRouter::dropLinksOf(std::uint32_t node) {
    std::erase_if(links_, [&](const auto& entry) { return entry.first.outputNode == node; });
}

void TapRouter::move(const NodeEntry& node, std::uint64_t captureSerial) {
    pw_metadata* metadata = connection_.defaultMetadata();
    if (!metadata || !node.serial) return;
    const std::string serial = std::to_string(captureSerial);
    pw_metadata_set_property(metadata, node.id, "target.object", "Spa:Id", serial.c_str());
    moved_[node.id] = *node.serial;
    announce(node, "moved");
}

void TapRouter::clearTarget(std::uint32_t node, bool alsoTargetNode) {
    pw_metadata* metadata = connection_.defaultMetadata();
    if (!metadata) return;
    pw_metadata_set_property(metadata, node, "target.object", nullptr, nullptr);
    if (alsoTargetNode) pw_metadata_set_property(metadata, node, "target.node", nullptr, nullptr);
}

void TapRouter::announce(const NodeEntry& node, const char* how) {
    if (!node.serial) return;
    announced_[node.id] = *node.serial;
    std::string pid = "unknown";
    if (node.clientID)
        if (const auto client = connection_.graph().clients.find(*node.clientID);
            client != connection_.graph().clients.end())
            if (const auto p = client->second.processID()) pid = std::to_string(*p);
    log()->debug(
        "Tapping stream",
        LogContext{{"node_id", std::to_string(node.id)}, {"node_name", node.name}, {"pid", pid}, {"route", how}});
}

void TapRouter::armTimer(Clock::time_point due) {
    if (!timer_) return;
    const auto wait = std::max(due - Clock::now(), Clock::duration(std::chrono::milliseconds(1)));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec interval{0, 0};
    pw_loop_update_timer(connection_.loop(), timer_, &value, &interval, false);
}

void TapRouter::stop() {
    if (!active_) return;
    active_ = false;
    const GraphModel& graph = connection_.graph();
    pruneGone(moved_, graph);
    for (const auto& [id, serial] : moved_) clearTarget(id, false);
    moved_.clear();
    links_.clear();
}

}  // namespace brevlo::pw

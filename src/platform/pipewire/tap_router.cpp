#include "platform/pipewire/tap_router.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "log/brevlo_logger.h"

namespace brevlo::pw {

namespace {

// A Pulse stream moved while it is still being set up stays silent for good; one that has played
// for a moment moves cleanly.
constexpr auto kNewStreamMoveDelay = std::chrono::milliseconds(100);
// Creating the same link again after this many refusals would only repeat the refusal.
constexpr int kMaxLinkFailures = 3;
// A new link passes through "paused" for a cycle or two before it flows.
constexpr auto kStuckLinkTime = std::chrono::milliseconds(250);
// A moved app's links come back within a few milliseconds when the session manager reshapes our
// node (20 ms for a Pulse stream, measured); gone for longer, they are gone for good.
constexpr auto kRelinkGrace = std::chrono::milliseconds(300);
// How long the session manager takes to configure our node again, measured: well under this.
constexpr auto kSettleTime = std::chrono::milliseconds(200);

template <typename Map>
void pruneGone(Map& entries, const GraphModel& graph) {
    std::erase_if(entries, [&](const auto& entry) {
        const auto node = graph.nodes.find(entry.first);
        return node == graph.nodes.end() || node->second.serial != entry.second;
    });
}

}  // namespace

// A link we asked the server for: its proxy, and the listeners that tell when it is up or gone.
// Loop thread, or the main thread with the lock held.
struct TapRouter::OwnLink {
    TapRouter* router = nullptr;
    PlannedLink planned;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    spa_hook linkListener{};
    bool dead = false;
    bool refused = false;
    pw_link_state state = PW_LINK_STATE_INIT;
    Clock::time_point stateSince = Clock::now();

    ~OwnLink() {
        if (!proxy) return;
        spa_hook_remove(&linkListener);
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

namespace {
void wakeBy(std::optional<Clock::time_point>& wake, Clock::time_point due) { wake = std::min(wake.value_or(due), due); }
}  // namespace

void TapRouter::reconcile() {
    if (!active_ || !connection_.isConnected()) return;
    const NodeEntry* capture = stream_.node();
    if (!capture || !capture->serial) return;

    CaptureInputs inputs;
    for (const PortEntry* port : connection_.graph().portsOf(capture->id, false)) {
        inputs.byChannel[port->channel] = {port->name, port->id};
        inputs.layout.push_back(port->channel);
    }
    std::optional<Clock::time_point> wake;
    rebuildAfterReconfiguration(capture->id, wake);
    forgetWhatIsGone();
    retireStuckLinks(wake);
    makeLinks(routeSelectedNodes(*capture, inputs.layout, wake), *capture, inputs);
    tidyStaleTargets();
    sendBackStrangers(*capture);
    if (wake) armTimer(*wake);
}

void TapRouter::rebuildAfterReconfiguration(std::uint32_t captureNode, std::optional<Clock::time_point>& wake) {
    // A restarted session manager configures our ports again: links into them can stay "active"
    // and carry nothing from then on. Once the new configuration has settled, every link into our
    // node is made afresh. (The session manager also sets our format when it first links an app
    // into us; that one leaves the links alone.)
    if (stream_.formatsSet() != formatsSeen_) {
        if (formatsSeen_ != 0 && connection_.sessionManagerLosses() != lossesSeen_)
            rebuildDue_ = Clock::now() + kSettleTime;
        formatsSeen_ = stream_.formatsSet();
        lossesSeen_ = connection_.sessionManagerLosses();
    }
    if (!rebuildDue_) return;
    if (Clock::now() < *rebuildDue_) {
        wakeBy(wake, *rebuildDue_);
        return;
    }
    rebuildDue_.reset();
    rebuildLinks(captureNode);
}

void TapRouter::forgetWhatIsGone() {
    const GraphModel& graph = connection_.graph();
    pruneGone(claimed_, graph);
    pruneGone(userRouted_, graph);
    pruneGone(unmovable_, graph);
    std::erase_if(announced_, [&](const auto& entry) {
        const auto node = graph.nodes.find(entry.first);
        return node == graph.nodes.end() || node->second.serial != entry.second.first;
    });
    std::erase_if(previousTargets_, [&](const auto& entry) { return !graph.nodes.contains(entry.first); });
    std::erase_if(unfedSince_, [&](const auto& entry) { return !claimed_.contains(entry.first); });
    std::erase_if(failures_, [&](const auto& entry) { return !graph.ports.contains(entry.first.outputPort); });
}

void TapRouter::retireStuckLinks(std::optional<Clock::time_point>& wake) {
    // A link that stays paused while its sibling from the same app flows has lost its place in
    // the graph's schedule (seen after the session manager reconfigured our ports when it
    // restarted): that channel would be silent for good.
    for (auto& [planned, link] : links_) {
        if (link->dead || link->state != PW_LINK_STATE_PAUSED) continue;
        const bool siblingFlows = std::any_of(links_.begin(), links_.end(), [&](const auto& other) {
            return other.first.outputNode == planned.outputNode && other.second->state == PW_LINK_STATE_ACTIVE;
        });
        if (!siblingFlows) continue;
        const Clock::time_point due = link->stateSince + kStuckLinkTime;
        if (Clock::now() >= due)
            link->dead = true;
        else
            wakeBy(wake, due);
    }
    // A link of ours that went while both its ports are still there (the session manager
    // reconfigured our ports, or someone destroyed it) is made again by makeLinks.
    const GraphModel& graph = connection_.graph();
    const auto lost = std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.second->dead && !entry.second->refused && graph.ports.contains(entry.first.outputPort);
    });
    if (lost > 0) log()->debug("Relinking tapped streams", LogContext{{"links", std::to_string(lost)}});
    std::erase_if(links_, [](const auto& entry) { return entry.second->dead; });
}

std::set<PlannedLink> TapRouter::routeSelectedNodes(const NodeEntry& capture, const std::vector<std::string>& layout,
                                                    std::optional<Clock::time_point>& wake) {
    const GraphModel& graph = connection_.graph();
    const Clock::time_point now = Clock::now();
    std::set<PlannedLink> wanted;
    for (const auto& [id, node] : graph.nodes) {
        if (!selection_.selects(graph, node, capture.id).value_or(false)) {
            // It left the tap (its client changed its mind about who it is): give it back.
            if (graph.routingTarget(id) == stream_.nodeName()) release(id);
            claimed_.erase(id);
            continue;
        }
        Route route = Route::linked;
        if (selection_.request().muted) {
            bool claimNow = false;
            if (const auto muted = mutedRoute(node, claimNow, now, wake)) route = *muted;
            if (claimNow) {
                claim(node);
                route = Route::moved;
            }
        }
        if (route == Route::moved) {
            keepOnlyOwnSound(node, capture, layout);
            announce(node, route);
            continue;
        }
        bool linked = false;
        for (PlannedLink& planned : TapSelection::linksFor(graph, node, layout)) {
            linked = true;
            wanted.insert(std::move(planned));
        }
        if (linked) announce(node, route);
    }
    return wanted;
}

void TapRouter::makeLinks(const std::set<PlannedLink>& wanted, const NodeEntry& capture, const CaptureInputs& inputs) {
    const GraphModel& graph = connection_.graph();
    std::erase_if(links_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    for (const PlannedLink& planned : wanted) {
        const auto input = inputs.byChannel.find(planned.inputChannel);
        if (input == inputs.byChannel.end()) continue;
        if (links_.contains(planned) || failures_[planned] >= kMaxLinkFailures) continue;
        // A link between the same two ports already exists (the session manager's, while a move
        // away from us is under way): the server would refuse a second one.
        const bool taken = std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
            return entry.second.outputPort == planned.outputPort && entry.second.inputPort == input->second.id;
        });
        if (!taken) createLink(planned, capture.id, input->second.name);
    }
}

void TapRouter::tidyStaleTargets() {
    // A Brevlo that was killed could not take its moves back; its name routes nothing any more
    // (the session manager sent those apps back), but the key stays on the app until the app
    // ends. Any later run tidies it up.
    std::vector<std::uint32_t> stale;
    for (const auto& [node, target] : connection_.graph().routingTargets)
        if (target.starts_with(kCaptureNodePrefix) && target != stream_.nodeName() && !isLiveCaptureNode(target) &&
            !claimed_.contains(node))
            stale.push_back(node);
    for (const std::uint32_t node : stale) connection_.setRoutingTarget(node, std::nullopt);
}

void TapRouter::sendBackStrangers(const NodeEntry& capture) {
    // Anything else that feeds our node was routed here by someone naming our node: it is not in
    // the tap, so send it back, but only by removing what names us.
    const GraphModel& graph = connection_.graph();
    std::vector<std::uint32_t> strangers;
    for (const auto& [id, link] : graph.links) {
        if (link.inputNode != capture.id || link.clientID == capture.clientID) continue;
        const auto node = graph.nodes.find(link.outputNode);
        if (node == graph.nodes.end() || selection_.selects(graph, node->second, capture.id).value_or(true)) continue;
        const std::optional<std::string> target = graph.routingTarget(link.outputNode);
        if (target == stream_.nodeName() || target == std::to_string(*capture.serial)) strangers.push_back(node->first);
    }
    for (const std::uint32_t node : strangers) {
        connection_.setRoutingTarget(node, std::nullopt);
        log()->debug("Sent back a stream routed to the capture node by someone else",
                     LogContext{{"node_id", std::to_string(node)}, {"node_name", graph.nodes.at(node).name}});
    }
}

std::optional<TapRouter::Route> TapRouter::mutedRoute(const NodeEntry& node, bool& claimNow, Clock::time_point now,
                                                      std::optional<Clock::time_point>& wake) {
    const GraphModel& graph = connection_.graph();
    const auto tellUnmovable = [&](const char* reason) {
        if (unmovable_.contains(node.id) || !node.serial) return;
        unmovable_[node.id] = *node.serial;
        log()->info("Cannot mute a tapped stream, so it stays audible",
                    LogContext{{"node_id", std::to_string(node.id)}, {"node_name", node.name}, {"reason", reason}});
    };
    if (!connection_.defaultMetadata()) {
        // Without the session manager nobody would route a moved stream; the claims it held went
        // with it and are made again when it is back.
        claimed_.erase(node.id);
        tellUnmovable("no session manager metadata");
        return Route::linked;
    }
    if (node.dontReconnect) {
        tellUnmovable("the stream refuses to be moved");
        return Route::linked;
    }
    if (userRouted_.contains(node.id)) return Route::linked;

    const std::optional<std::string> target = graph.routingTarget(node.id);
    if (target == stream_.nodeName()) {
        // The session manager reshapes our ports when it moves in an app whose layout differs
        // (a surround app beside stereo ones), and does not notice that this cut the links of
        // the apps it had moved before: move such an app once more.
        const NodeEntry* capture = stream_.node();
        const bool fed = capture && !graph.linksBetween(node.id, capture->id).empty();
        // Links also go for a moment when someone routes the app elsewhere, which we may hear of
        // after the links went: only links gone for a while count.
        if (fed || !claimed_.contains(node.id)) {
            unfedSince_.erase(node.id);
            return Route::moved;
        }
        const Clock::time_point since = unfedSince_.try_emplace(node.id, now).first->second;
        if (now - since >= kRelinkGrace) {
            log()->debug("Moving a tapped stream again: its links to the capture node are gone",
                         LogContext{{"node_id", std::to_string(node.id)}, {"node_name", node.name}});
            unfedSince_.erase(node.id);
            connection_.setRoutingTarget(node.id, std::nullopt);
            claimNow = true;
        } else {
            wakeBy(wake, since + kRelinkGrace);
        }
        return Route::moved;
    }
    if (target && !target->empty() && target != "-1") {
        if (target->starts_with(kCaptureNodePrefix)) {
            // Another Brevlo mutes it: it stays off its device while that run lasts, and we take
            // it over when that run gives it back. A killed run's name is free to take at once.
            if (isLiveCaptureNode(*target)) {
                claimed_.erase(node.id);
                return Route::linked;
            }
        } else {
            if (claimed_.contains(node.id) && node.serial) {
                // We had moved it and someone else has routed it since: the user's choice wins.
                claimed_.erase(node.id);
                userRouted_[node.id] = *node.serial;
                // The session manager is about to take its links to us away and ours must take
                // their place between the same ports, which the server allows only once theirs
                // are gone: remove them now, so that ours follow in the same server cycle.
                if (const NodeEntry* capture = stream_.node())
                    for (const std::uint32_t id : graph.linksBetween(node.id, capture->id))
                        if (graph.links.at(id).clientID != capture->clientID) connection_.destroyObject(id);
                log()->info("A tapped stream was moved elsewhere; it stays tapped but is no longer muted",
                            LogContext{{"node_id", std::to_string(node.id)},
                                       {"node_name", node.name},
                                       {"target", *target}});
                return Route::linked;
            }
            if (!previousTargets_.contains(node.id)) previousTargets_[node.id] = target;
        }
    }
    // Move only a stream that the session manager routes already. A move of one it has not
    // taken on yet (a new stream, or every stream while a restarted session manager catches up)
    // races its first links, and it gives up on a stream whose links were refused. Until then
    // our own links keep it in the capture.
    const bool routed = std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
        if (entry.second.outputNode != node.id) return false;
        const auto peer = graph.nodes.find(entry.second.inputNode);
        return peer != graph.nodes.end() && !peer->second.name.starts_with(kCaptureNodePrefix);
    });
    if (!routed) return Route::linked;
    // A Pulse stream moved while it is still being set up stays silent for good: a new one is
    // linked beside its first route until it has played for a moment. Native streams move at once.
    const auto client = node.clientID ? graph.clients.find(*node.clientID) : graph.clients.end();
    const bool pulse = client != graph.clients.end() && client->second.api == "pipewire-pulse";
    const Clock::time_point due = node.firstSeen + (pulse ? kNewStreamMoveDelay : Clock::duration::zero());
    if (node.firstSeen < startedAt_ || now >= due) {
        claimNow = true;
        return Route::moved;
    }
    wakeBy(wake, due);
    return Route::linked;
}

bool TapRouter::isLiveCaptureNode(const std::string& name) const {
    return name != stream_.nodeName() && connection_.graph().findNodeByName(name) != nullptr;
}

void TapRouter::claim(const NodeEntry& node) {
    if (!node.serial) return;
    // Our own links first: the session manager's links for the same ports come after the move,
    // and the server refuses a second link between two ports. Requests reach the server in order.
    dropLinksOf(node.id);
    connection_.setRoutingTarget(node.id, stream_.nodeName());
    claimed_[node.id] = *node.serial;
}

void TapRouter::release(std::uint32_t node) {
    // Only what still names us: a user's or another run's choice made since is theirs.
    if (connection_.graph().routingTarget(node) != stream_.nodeName()) return;
    const auto previous = previousTargets_.find(node);
    connection_.setRoutingTarget(node, previous == previousTargets_.end() ? std::nullopt : previous->second);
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
                    self->refused = true;
                    const LogContext context{{"output_port", std::to_string(self->planned.outputPort)},
                                             {"input", self->planned.inputChannel},
                                             {"error", std::to_string(res)},
                                             {"message", message ? message : ""}};
                    // Refusals while the graph changes are normal; one that persists loses audio.
                    if (++self->router->failures_[self->planned] == kMaxLinkFailures)
                        log()->error("Cannot link a tapped stream to the capture node", context);
                    else
                        log()->debug("Link refused", context);
                }
                self->router->scheduleReconcile();
            }};
    pw_proxy_add_listener(proxy, &link->listener, &events, link.get());
    static const pw_link_events linkEvents = {.version = PW_VERSION_LINK_EVENTS,
                                              .info = [](void* data, const pw_link_info* info) {
                                                  auto* self = static_cast<OwnLink*>(data);
                                                  if (!(info->change_mask & PW_LINK_CHANGE_MASK_STATE)) return;
                                                  self->state = info->state;
                                                  self->stateSince = Clock::now();
                                                  self->router->scheduleReconcile();
                                              }};
    pw_proxy_add_object_listener(proxy, &link->linkListener, &linkEvents, link.get());
    links_[planned] = std::move(link);
}

void TapRouter::keepOnlyOwnSound(const NodeEntry& node, const NodeEntry& capture,
                                 const std::vector<std::string>& layout) {
    // The session manager links every port of a moved app, the upmix its adapter made for a
    // surround sink included; those would be heard twice in the fold.
    if (node.contentChannels.empty()) return;
    std::set<std::uint32_t> wantedPorts;
    for (const PlannedLink& planned : TapSelection::linksFor(connection_.graph(), node, layout))
        wantedPorts.insert(planned.outputPort);
    std::vector<std::uint32_t> extra = connection_.graph().linksBetween(node.id, capture.id);
    std::erase_if(extra, [&](std::uint32_t id) { return wantedPorts.contains(connection_.graph().links.at(id).outputPort); });
    for (const std::uint32_t id : extra) connection_.destroyObject(id);
    if (!extra.empty())
        log()->debug("Unlinked the channels a moved app's adapter added for the sink",
                     LogContext{{"node_id", std::to_string(node.id)}, {"links", std::to_string(extra.size())}});
}

void TapRouter::rebuildLinks(std::uint32_t captureNode) {
    std::vector<std::uint32_t> others;
    for (const auto& [id, link] : connection_.graph().links)
        if (link.inputNode == captureNode && link.clientID != stream_.node()->clientID &&
            connection_.graph().routingTarget(link.outputNode) != stream_.nodeName())
            others.push_back(id);
    log()->debug("Relinking tapped streams after the capture node was configured again",
                 LogContext{{"links", std::to_string(links_.size() + others.size())}});
    links_.clear();
    // The session manager's links of a moved app: the app goes on in the capture through ours,
    // and is moved again once the session manager routes it.
    for (const std::uint32_t id : others) connection_.destroyObject(id);
    claimed_.clear();
}

void TapRouter::dropLinksOf(std::uint32_t node) {
    std::erase_if(links_, [&](const auto& entry) { return entry.first.outputNode == node; });
}

void TapRouter::announce(const NodeEntry& node, Route route) {
    if (!node.serial) return;
    const auto known = announced_.find(node.id);
    if (known != announced_.end() && known->second == std::pair{*node.serial, route}) return;
    announced_[node.id] = {*node.serial, route};
    std::string pid = "unknown";
    if (node.clientID)
        if (const auto client = connection_.graph().clients.find(*node.clientID);
            client != connection_.graph().clients.end())
            if (const auto p = client->second.processID()) pid = std::to_string(*p);
    log()->debug("Tapping stream", LogContext{{"node_id", std::to_string(node.id)},
                                              {"node_name", node.name},
                                              {"pid", pid},
                                              {"route", route == Route::moved ? "moved" : "linked"}});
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
    std::vector<std::uint32_t> ours;
    for (const auto& [node, target] : graph.routingTargets)
        if (target == stream_.nodeName()) ours.push_back(node);
    for (const std::uint32_t node : ours) release(node);
    claimed_.clear();
    links_.clear();
}

}  // namespace brevlo::pw

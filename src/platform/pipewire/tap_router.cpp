#include "platform/pipewire/tap_router.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "log/brevlo_logger.h"
#include "platform/pipewire/routing_executor.h"

namespace brevlo::pw {

namespace {

// Creating the same link again after this many refusals would only repeat the refusal.
constexpr int kMaxLinkFailures = 3;

// A new link passes through "paused" for a cycle or two before it flows.
constexpr auto kStuckLinkTime = std::chrono::milliseconds(250);
// How long the session manager takes to configure our node again, measured: well under this.
constexpr auto kSettleTime = std::chrono::milliseconds(200);
// The session manager configures a new device in a few milliseconds (measured); past this the
// park is taken as it is.
constexpr double kParkReadyTimeout = 2.0;

void wakeBy(std::optional<Clock::time_point>& wake, Clock::time_point due) { wake = std::min(wake.value_or(due), due); }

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

TapRouter::TapRouter(PipeWireConnection& connection, CaptureStream& stream, TapSelection selection,
                     RoutingGuardian* guardian)
    : connection_(connection),
      stream_(stream),
      selection_(std::move(selection)),
      parkName_(selection_.request().muted ? parkNameFor(stream.nodeName()) : std::string()),
      guardian_(guardian) {}

TapRouter::~TapRouter() {
    stop();
    if (timer_) pw_loop_destroy_source(connection_.loop(), timer_);
    if (deferred_) pw_loop_destroy_source(connection_.loop(), deferred_);
}

void TapRouter::start() {
    if (active_) return;
    active_ = true;
    timer_ = pw_loop_add_timer(
        connection_.loop(), [](void* data, std::uint64_t) { static_cast<TapRouter*>(data)->reconcile(); }, this);
    deferred_ = pw_loop_add_event(
        connection_.loop(), [](void* data, std::uint64_t) { static_cast<TapRouter*>(data)->reconcile(); }, this);
    if (!parkName_.empty()) createPark();
    reconcile();
}

void TapRouter::createPark() {
    // The guardian makes it, so that it outlives us by the moment the guardian needs to give its
    // streams back if we are killed: they stay silent in it meanwhile, never passing through the
    // default sink. Without a guardian (or if it cannot), we make it ourselves.
    const auto ready = [&] {
        const NodeEntry* park = connection_.graph().findNodeByName(parkName_);
        return park && !connection_.graph().portsOf(park->id, false).empty();
    };
    // Without a session manager nothing gives the park its ports, and nothing routes streams to it.
    const double timeout = connection_.defaultMetadata() ? kParkReadyTimeout : 0.0;
    bool byGuardian = false;
    if (guardian_) {
        // The guardian's answer does not need our loop: it is awaited without the lock.
        connection_.unlocked([&] { byGuardian = guardian_->guard(stream_.nodeName(), kParkReadyTimeout); });
    }
    if (!byGuardian) {
        park_ = makeParkNode(connection_.core(), parkName_);
        if (!park_) {
            log()->error("Cannot create the node that keeps muted streams off the devices",
                         LogContext{{"node_name", parkName_}});
            return;
        }
    }
    const bool made = connection_.waitUntil(ready, timeout);
    log()->debug("Park for muted streams created", LogContext{{"node_name", parkName_},
                                                              {"by_guardian", byGuardian ? "true" : "false"},
                                                              {"ready", made ? "true" : "false"}});
}

void TapRouter::destroyPark() {
    if (!park_) return;
    pw_proxy_destroy(park_);
    park_ = nullptr;
}

void TapRouter::scheduleReconcile() {
    if (deferred_) pw_loop_signal_event(connection_.loop(), deferred_);
}

RoutingContext TapRouter::context(bool stopping) const {
    return RoutingContext{.graph = connection_.graph(),
                          .selection = selection_,
                          .captureName = stream_.nodeName(),
                          .parkName = parkName_,
                          .hasMetadata = connection_.defaultMetadata() != nullptr,
                          .stopping = stopping};
}

void TapRouter::reconcile() {
    if (!active_ || !connection_.isConnected()) return;
    const NodeEntry* capture = stream_.node();
    if (!capture || !capture->serial) return;

    for (const ProcessIdentity& ended : selection_.noteEndedProcesses())
        log()->info("A listed process has ended; a process that takes its PID is not taken for it",
                    LogContext{{"pid", std::to_string(ended.pid)},
                               {"list", selection_.request().exclusive ? "exclude" : "include"}});
    std::optional<Clock::time_point> wake;
    rebuildAfterReconfiguration(wake);
    retireStuckLinks(wake);
    RoutingPlan plan = planRouting(context(false), records_);
    applyRoutingActions(connection_, plan.actions);
    records_ = std::move(plan.records);
    std::erase_if(failures_, [&](const auto& entry) { return !connection_.graph().ports.contains(entry.first.outputPort); });
    makeLinks(plan.links, *capture);
    if (wake) armTimer(*wake);
}

void TapRouter::rebuildAfterReconfiguration(std::optional<Clock::time_point>& wake) {
    // A restarted session manager configures our ports again: links into them can stay "active"
    // and carry nothing from then on. Once the new configuration has settled, every link into our
    // node is made afresh.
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
    log()->debug("Relinking tapped streams after the capture node was configured again",
                 LogContext{{"links", std::to_string(links_.size())}});
    links_.clear();
}

void TapRouter::retireStuckLinks(std::optional<Clock::time_point>& wake) {
    // A link that stays paused while its sibling from the same app flows has lost its place in
    // the graph's schedule (seen after the session manager reconfigured our ports when it
    // restarted): that channel would be silent for good.
    for (auto& [planned, link] : links_) {
        if (link->dead || link->state != PW_LINK_STATE_PAUSED) continue;
        const std::uint32_t app = planned.outputNode;  // named: clang before 16 cannot capture a structured binding
        const bool siblingFlows = std::any_of(links_.begin(), links_.end(), [&](const auto& other) {
            return other.first.outputNode == app && other.second->state == PW_LINK_STATE_ACTIVE;
        });
        if (!siblingFlows) continue;
        const Clock::time_point due = link->stateSince + kStuckLinkTime;
        if (Clock::now() >= due)
            link->dead = true;
        else
            wakeBy(wake, due);
    }
    // A link of ours that went while both its ports are still there (our ports were configured
    // again, or someone destroyed it) is made again by makeLinks.
    const GraphModel& graph = connection_.graph();
    const auto lost = std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.second->dead && !entry.second->refused && graph.ports.contains(entry.first.outputPort);
    });
    if (lost > 0) log()->debug("Relinking tapped streams", LogContext{{"links", std::to_string(lost)}});
    std::erase_if(links_, [](const auto& entry) { return entry.second->dead; });
}

void TapRouter::makeLinks(const std::set<PlannedLink>& wanted, const NodeEntry& capture) {
    const GraphModel& graph = connection_.graph();
    std::map<std::string, const PortEntry*> inputs;
    for (const PortEntry* port : graph.portsOf(capture.id, false)) inputs[port->channel] = port;
    std::erase_if(links_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    for (const PlannedLink& planned : wanted) {
        const auto input = inputs.find(planned.inputChannel);
        if (input == inputs.end()) continue;
        if (links_.contains(planned) || failures_[planned] >= kMaxLinkFailures) continue;
        // The server refuses a second link between the same two ports.
        const bool taken = std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
            return entry.second.outputPort == planned.outputPort && entry.second.inputPort == input->second->id;
        });
        if (!taken) createLink(planned, capture.id, input->second->name);
    }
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
    // Our links go first: a stream given back to a sink of another layout is reshaped, and its
    // ports must not carry another client's links then (see routing_planner.cpp).
    links_.clear();
    if (connection_.isConnected()) {
        connection_.roundTrip(PipeWireConnection::kServerTimeout);
        releaseParkedStreams(connection_, planRouting(context(true), records_), parkName_);
        if (guardian_ && !parkName_.empty()) guardian_->release(stream_.nodeName());
    }
    records_.clear();
    links_.clear();
    destroyPark();
}

}  // namespace brevlo::pw

#include "platform/pipewire/tap_router.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "log/brevlo_logger.h"
#include "platform/pipewire/routing_executor.h"

namespace brevlo::pw {

namespace {

// The session manager configures a new device in a few milliseconds (measured); past this the
// park is taken as it is.
constexpr double kParkReadyTimeout = 2.0;

}  // namespace

// A link we asked the server for: its proxy, and the listeners that keep its record in the
// router's state. Loop thread, or the main thread with the lock held.
struct TapRouter::OwnLink {
    TapRouter* router = nullptr;
    PlannedLink planned;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    spa_hook linkListener{};

    LinkRecord& record() { return router->state_.links[planned]; }
    void enter(LinkRecord::State state) {
        LinkRecord& r = record();
        if (r.state == state || r.state == LinkRecord::State::refused) return;
        r.state = state;
        r.since = Clock::now();
        router->scheduleReconcile();
    }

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
                          .stopping = stopping,
                          .now = Clock::now(),
                          .captureFormats = stream_.formatsSet(),
                          .sessionManagerLosses = connection_.sessionManagerLosses()};
}

void TapRouter::reconcile() {
    if (!active_ || !connection_.isConnected()) return;
    const NodeEntry* capture = stream_.node();
    if (!capture || !capture->serial) return;

    for (const ProcessIdentity& ended : selection_.noteEndedProcesses())
        log()->info("A listed process has ended; a process that takes its PID is not taken for it",
                    LogContext{{"pid", std::to_string(ended.pid)},
                               {"list", selection_.request().exclusive ? "exclude" : "include"}});
    connection_.expireWrites(Clock::now());
    RoutingPlan plan = planRouting(context(false), state_);
    applyRoutingActions(connection_, plan.actions);
    for (const PlannedLink& planned : plan.drop) proxies_.erase(planned);
    state_ = std::move(plan.state);
    for (const PlannedLink& planned : plan.create) createLink(planned, capture->id);
    // A write that is never announced is given up on, and the streams it held are planned again.
    std::optional<Clock::time_point> wake = plan.wake;
    if (const auto expiry = connection_.nextWriteExpiry()) wake = std::min(wake.value_or(*expiry), *expiry);
    if (wake) armTimer(*wake);
}

void TapRouter::createLink(const PlannedLink& planned, std::uint32_t captureNode) {
    // The app side by ID, read from its global just now; our side by port name, which survives
    // a reconfiguration of our ports where IDs do not.
    const std::string outputNode = std::to_string(planned.outputNode);
    const std::string outputPort = std::to_string(planned.outputPort);
    const std::string inputNode = std::to_string(captureNode);
    std::string inputPort;
    for (const PortEntry* port : connection_.graph().portsOf(captureNode, false))
        if (port->channel == planned.inputChannel) inputPort = port->name;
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
        LinkRecord& record = state_.links[planned];
        record.state = LinkRecord::State::refused;
        record.since = Clock::now();
        ++record.refusals;
        record.refusal = std::strerror(errno);
        scheduleReconcile();
        return;
    }
    auto link = std::make_unique<OwnLink>();
    link->router = this;
    link->planned = planned;
    link->proxy = proxy;
    static const pw_proxy_events events = {
        .version = PW_VERSION_PROXY_EVENTS,
        .removed = [](void* data) { static_cast<OwnLink*>(data)->enter(LinkRecord::State::gone); },
        .error =
            [](void* data, int, int res, const char* message) {
                auto* self = static_cast<OwnLink*>(data);
                LinkRecord& record = self->record();
                if (record.state == LinkRecord::State::refused) return;
                // Refusals while the graph changes are normal; the planner gives up on one that
                // persists.
                record.state = LinkRecord::State::refused;
                record.since = Clock::now();
                ++record.refusals;
                record.refusal = message ? message : "";
                log()->debug("Link refused", LogContext{{"output_port", std::to_string(self->planned.outputPort)},
                                                        {"input", self->planned.inputChannel},
                                                        {"error", std::to_string(res)},
                                                        {"message", record.refusal}});
                self->router->scheduleReconcile();
            }};
    pw_proxy_add_listener(proxy, &link->listener, &events, link.get());
    static const pw_link_events linkEvents = {.version = PW_VERSION_LINK_EVENTS,
                                              .info = [](void* data, const pw_link_info* info) {
                                                  if (!(info->change_mask & PW_LINK_CHANGE_MASK_STATE)) return;
                                                  auto* self = static_cast<OwnLink*>(data);
                                                  if (info->state == PW_LINK_STATE_PAUSED)
                                                      self->enter(LinkRecord::State::paused);
                                                  else if (info->state == PW_LINK_STATE_ACTIVE)
                                                      self->enter(LinkRecord::State::active);
                                              }};
    pw_proxy_add_object_listener(proxy, &link->linkListener, &linkEvents, link.get());
    proxies_[planned] = std::move(link);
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
    proxies_.clear();
    if (connection_.isConnected()) {
        connection_.roundTrip(PipeWireConnection::kServerTimeout);
        // The stop decides from what the session manager has announced: a park of ours still on
        // its way would land after the stop had given the stream back.
        const auto settle = [&] {
            connection_.waitUntil(
                [&] {
                    connection_.expireWrites(Clock::now());
                    return connection_.graph().unconfirmed.empty();
                },
                std::chrono::duration<double>(GraphMirror::kConfirmTimeout).count());
        };
        settle();
        releaseParkedStreams(connection_, planRouting(context(true), state_), parkName_);
        // Once what we wrote has been announced, anything still routed to the park (a route the
        // session manager had not yet told us of, seen after it restarted) is given back too.
        if (!parkName_.empty()) {
            settle();
            const RoutingPlan again = planRouting(context(true), state_);
            if (!again.actions.empty()) {
                log()->debug("Giving back streams still routed to the park", LogContext{{"node_name", parkName_}});
                releaseParkedStreams(connection_, again, parkName_);
            }
        }
        if (guardian_ && !parkName_.empty()) guardian_->release(stream_.nodeName());
    }
    state_ = {};
    destroyPark();
}

}  // namespace brevlo::pw

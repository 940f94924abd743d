#include "platform/pipewire/routing_planner.h"

#include <algorithm>

#include "platform/pipewire/metadata_json.h"

namespace brevlo::pw {

namespace {

// A Brevlo park suffix: parkNameFor(capture) = capture + kParkSuffix.
constexpr std::string_view kParkSuffix = ".mute";

class Planner {
public:
    Planner(const RoutingContext& context, const RoutingState& state)
        : c_(context), g_(context.graph), old_(state.streams), before_(state) {
        if (const NodeEntry* capture = g_.findNodeByName(c_.captureName)) {
            captureID_ = capture->id;
            for (const PortEntry* port : g_.portsOf(capture->id, false)) inputs_.push_back(port->channel);
        }
    }

    RoutingPlan run() {
        for (const auto& [id, node] : g_.nodes) {
            if (node.mediaClass != "Stream/Output/Audio" || !node.serial) continue;
            plan(node);
        }
        planLinks();
        return std::move(plan_);
    }

private:
    // "target.object", with WirePlumber's "no target" (-1) as none (policy-node.lua:302-304).
    std::optional<std::string> target(std::uint32_t node) const {
        auto value = g_.routingTarget(node);
        if (value && (value->empty() || *value == "-1")) return std::nullopt;
        return value;
    }

    // The node.name a "target.object" value stands for: a serial is looked up, a name is itself
    // (a park that is not made yet has no node to look up).
    std::optional<std::string> routeName(const std::optional<std::string>& value) const {
        if (!value) return std::nullopt;
        if (const NodeEntry* node = g_.findTargetObject(*value)) return node->name;
        return value;
    }
    bool isOurs(const std::optional<std::string>& value) const {
        const auto name = routeName(value);
        return name && (*name == c_.captureName || (!c_.parkName.empty() && *name == c_.parkName));
    }
    bool isOurPark(const std::optional<std::string>& value) const {
        const auto name = routeName(value);
        return name && !c_.parkName.empty() && *name == c_.parkName;
    }
    // A run routes its first streams to its park while the guardian is still making it: a park
    // whose capture node is there belongs to a live run, even before the park itself shows.
    bool isLive(const std::string& name) const {
        if (g_.findNodeByName(name)) return true;
        const std::string_view suffix = kParkSuffix;
        return name.ends_with(suffix) && g_.findNodeByName(name.substr(0, name.size() - suffix.size()));
    }
    bool isDeadBrevlo(const std::optional<std::string>& value) const {
        const auto name = routeName(value);
        return name && isBrevloNodeName(*name) && !isOurs(value) && !isLive(*name);
    }
    bool isOtherLiveBrevlo(const std::optional<std::string>& value) const {
        const auto name = routeName(value);
        return name && isBrevloNodeName(*name) && !isOurs(value) && isLive(*name);
    }
    // "target.node" naming a Brevlo node: a panel that moved a stream to a park wrote both keys.
    bool nodeKeyIsBrevlo(std::uint32_t node) const {
        const auto value = g_.nodeTarget(node);
        const NodeEntry* target = value ? g_.findTargetNode(*value) : nullptr;
        return target && isBrevloNodeName(target->name);
    }

    void act(RoutingAction::Kind kind, std::uint32_t node, std::optional<std::string> value = std::nullopt,
             std::string detail = {}) {
        plan_.actions.push_back({kind, node, std::move(value), std::move(detail)});
    }

    // Another live run that taps this stream with its own links and has a park mutes it: it
    // takes the stream over, so that the stream is never heard between the two runs.
    std::optional<std::string> mutingRun(const NodeEntry& node) const {
        for (const auto& [id, link] : g_.links) {
            if (link.outputNode != node.id || link.inputNode == captureID_) continue;
            const auto peer = g_.nodes.find(link.inputNode);
            if (peer == g_.nodes.end() || !isBrevloNodeName(peer->second.name) ||
                peer->second.name.ends_with(kParkSuffix) || link.clientID != peer->second.clientID)
                continue;
            const std::string park = parkNameFor(peer->second.name);
            if (g_.findNodeByName(park)) return park;
        }
        return std::nullopt;
    }

    // A stream the session manager has linked somewhere has its ports configured for good. One it
    // has not yet is still being set up: a Pulse stream linked by us before then delivers only
    // silence for its whole life (measured), and a native one would be reshaped under our links.
    bool routedBySessionManager(const NodeEntry& node) const {
        return std::any_of(g_.links.begin(), g_.links.end(), [&](const auto& entry) {
            return entry.second.outputNode == node.id && entry.second.inputNode != captureID_;
        });
    }

    bool hasParkLayout(const NodeEntry& node) const {
        std::vector<std::string> channels;
        for (const PortEntry* port : g_.portsOf(node.id, true)) channels.push_back(port->channel);
        std::sort(channels.begin(), channels.end());
        return channels == std::vector<std::string>{"FL", "FR"};
    }

    // The node that restore-stream takes a "target.object" value for: it looks up serials only
    // (restore-stream.lua:160-175), so a name stands for no target there.
    const NodeEntry* rememberedBy(const std::string& object) const {
        const NodeEntry* node = g_.findTargetObject(object);
        return node && node->serial && object == std::to_string(*node->serial) ? node : nullptr;
    }

    // The end of every write of ours on a parked stream: "target.node" set anew to the ID of the
    // target that restore-stream had stored from the stream's own keys, so that it stores that
    // target's name again, or to "-1" when it had none (or it is gone), so that it stores none.
    void remember(const NodeEntry& node, const ReturnTarget& back) {
        std::string id = "-1";
        if (const NodeEntry* target = back.object ? rememberedBy(*back.object) : nullptr)
            id = std::to_string(target->id);
        else if (!back.object && back.node && g_.findTargetNode(*back.node))
            id = *back.node;
        act(RoutingAction::Kind::setNodeTarget, node.id);
        act(RoutingAction::Kind::setNodeTarget, node.id, id);
    }

    // The user routed a parked stream with "target.object" alone (a panel writes both keys):
    // "target.node" still holds what we wrote, which the policy would follow should the user's
    // key go, and which is no choice of theirs. It is set to what restore-stream stored for the
    // user's write, which resolves "target.object" by serial only (restore-stream.lua:160-175):
    // that node's ID, or no key at all.
    void handOverNodeKey(const NodeEntry& node, const std::optional<std::string>& routed) {
        const auto nodeKey = g_.nodeTarget(node.id);
        const NodeEntry* byNodeKey = nodeKey ? g_.findTargetNode(*nodeKey) : nullptr;
        const NodeEntry* chosen = routed ? g_.findTargetObject(*routed) : nullptr;
        if (byNodeKey && chosen && byNodeKey->id == chosen->id) return;
        if (!nodeKey && !chosen) return;
        act(RoutingAction::Kind::setNodeTarget, node.id);
        if (const NodeEntry* remembered = routed ? rememberedBy(*routed) : nullptr)
            act(RoutingAction::Kind::setNodeTarget, node.id, std::to_string(remembered->id));
    }

    // Both keys as they were; the key that held the user's target changes last, so that it is
    // what restore-stream stores.
    void giveBack(const NodeEntry& node, const ReturnTarget& back) {
        if (back.object) {
            act(RoutingAction::Kind::setNodeTarget, node.id);
            if (back.node) act(RoutingAction::Kind::setNodeTarget, node.id, back.node);
            act(RoutingAction::Kind::setTarget, node.id, back.object);
        } else if (back.node) {
            act(RoutingAction::Kind::setTarget, node.id);
            act(RoutingAction::Kind::setNodeTarget, node.id);
            act(RoutingAction::Kind::setNodeTarget, node.id, back.node);
        } else {
            act(RoutingAction::Kind::setNodeTarget, node.id);
            act(RoutingAction::Kind::setTarget, node.id);
        }
    }

    std::optional<ReturnTarget> returnTarget(std::uint32_t node) const {
        const auto value = g_.returnTarget(node);
        if (!value) return std::nullopt;
        return decodeReturnTarget(*value);
    }

    // `was`: where the stream was routed before it came to us, as our record has it (outside the
    // tap: before someone routed it here; parked by us: when we parked it), for when the metadata
    // holds no return key. `ownReturnKey`: we wrote one, which may not have landed yet.
    void release(const NodeEntry& node, const std::optional<ReturnTarget>& was = std::nullopt,
                 bool ownReturnKey = false) {
        const auto back = returnTarget(node.id);
        if (const auto heir = mutingRun(node)) {
            act(RoutingAction::Kind::setTarget, node.id, heir);
            remember(node, back.value_or(ReturnTarget{}));
            return;
        }
        if (back || was) {
            // The return key goes first: another muted run that taps the stream reads a route
            // that changes while the key is there as the user's move, and keeps off it.
            if (back || ownReturnKey) act(RoutingAction::Kind::setReturn, node.id);
            giveBack(node, back ? *back : *was);
            return;
        }
        // Nothing says where it was (a panel moved it here, or a run of an earlier version parked
        // it): to the default, and a "target.node" that names a park goes too, or the policy
        // would follow it back.
        act(RoutingAction::Kind::setTarget, node.id);
        if (nodeKeyIsBrevlo(node.id)) act(RoutingAction::Kind::setNodeTarget, node.id);
    }

    void keep(const NodeEntry& node, StreamState state, bool told = false) {
        plan_.state.streams[node.id] = StreamRecord{.serial = *node.serial, .state = state, .told = told};
    }

    void plan(const NodeEntry& node) {
        const auto known = old_.find(node.id);
        const StreamRecord* record =
            known != old_.end() && known->second.serial == *node.serial ? &known->second : nullptr;
        const auto routed = target(node.id);
        const std::optional<bool> selected =
            c_.stopping ? std::optional<bool>(false) : c_.selection.selects(g_, node, captureID_.value_or(0));
        if (!selected) {
            if (record) plan_.state.streams[node.id] = *record;
            return;
        }
        if (!*selected) {
            const bool waiting = g_.unconfirmed.contains(node.id);
            if (waiting && !c_.stopping) {
                if (record) plan_.state.streams[node.id] = *record;
                return;
            }
            const bool outside = !record || record->state == StreamState::outside;
            // A stop cannot wait for ever: a park of ours that the session manager has not
            // announced yet lands before what we write now, so the stream is ours to give back.
            const bool parkedByUs = !outside && record->state == StreamState::parked && c_.stopping;
            if (isOurs(routed) || isDeadBrevlo(routed) || (parkedByUs && waiting)) {
                if (outside && !c_.stopping && isOurs(routed))
                    act(RoutingAction::Kind::tellSentBack, node.id, std::nullopt, isOurPark(routed) ? "park" : "");
                release(node, record ? std::optional<ReturnTarget>(record->route) : std::nullopt, parkedByUs);
                // Its way back stays known until the give-back has landed: should that be lost, or
                // the user move it into the park again before it lands, it goes back there again,
                // not to the default (which restore-stream would then store as the app's sink).
                if (outside && record && !c_.stopping) plan_.state.streams[node.id] = *record;
            } else if (!c_.stopping && !nodeKeyIsBrevlo(node.id)) {
                plan_.state.streams[node.id] = StreamRecord{.serial = *node.serial,
                                                      .state = StreamState::outside,
                                                      .route = {g_.routingTarget(node.id), g_.nodeTarget(node.id)}};
            } else if (record) {
                plan_.state.streams[node.id] = *record;
            }
            return;
        }

        if (record && record->state == StreamState::outside) record = nullptr;  // it has just joined
        const bool settled = (record && record->settled) || routedBySessionManager(node);
        const StreamState before = record ? record->state : StreamState::linked;
        const bool told = record && record->told;
        // Our writes to it are on their way: what the keys show is what held before them.
        const bool waiting = record && g_.unconfirmed.contains(node.id);
        if (waiting) plan_.state.streams[node.id] = *record;
        const StreamState state = waiting ? record->state : decide(node, record, routed, told);
        const bool moved = state == StreamState::parked;
        plan_.state.streams[node.id].settled = settled;
        // A stream on its way to a park is shaped to it; its ports go and come back in the park's
        // layout. Linking them before that would only tie our links to ports about to go (and
        // PipeWire 0.3.65's server has crashed when a stream's ports were reshaped under links
        // of another client: measured, on a mono sink).
        const bool reshaping = (moved || state == StreamState::heldElsewhere) && !hasParkLayout(node);
        if (settled && !reshaping)
            for (PlannedLink& link : TapSelection::linksFor(g_, node, inputs_)) plan_.links.insert(std::move(link));
        if (!record || (before == StreamState::parked) != moved)
            act(RoutingAction::Kind::announce, node.id, std::nullopt, moved ? "moved" : "linked");
    }

    void wakeBy(Clock::time_point due) { plan_.wake = std::min(plan_.wake.value_or(due), due); }

    // Our own links, after the streams have said which ones they want (plan_.links).
    void planLinks() {
        using State = LinkRecord::State;
        RoutingState& next = plan_.state;
        next.formatsSeen = before_.formatsSeen;
        next.lossesSeen = before_.lossesSeen;
        next.rebuildDue = before_.rebuildDue;
        // A restarted session manager configures our ports again: links into them can stay
        // "active" and carry nothing from then on. Once the new configuration has settled, every
        // link into our node is made afresh.
        if (c_.captureFormats != next.formatsSeen) {
            if (next.formatsSeen != 0 && c_.sessionManagerLosses != next.lossesSeen)
                next.rebuildDue = c_.now + kSettleTime;
            next.formatsSeen = c_.captureFormats;
            next.lossesSeen = c_.sessionManagerLosses;
        }
        bool rebuild = false;
        if (next.rebuildDue && c_.now >= *next.rebuildDue) {
            next.rebuildDue.reset();
            rebuild = true;
        } else if (next.rebuildDue) {
            wakeBy(*next.rebuildDue);
        }

        const auto live = [](State state) {
            return state == State::requested || state == State::paused || state == State::active;
        };
        std::size_t lost = 0;
        std::size_t remade = 0;
        for (const auto& [planned, record] : before_.links) {
            const bool portLives = g_.ports.contains(planned.outputPort);
            LinkRecord kept = record;
            bool drop = false;
            if (record.state == State::refused) {
                drop = true;
                if (record.refusals == kMaxLinkFailures)
                    act(RoutingAction::Kind::tellGaveUp, planned.outputNode, record.refusal, planned.inputChannel);
            } else if (record.state == State::gone) {
                drop = true;
                if (portLives && plan_.links.contains(planned)) ++lost;
            } else if (live(record.state) && (c_.stopping || !plan_.links.contains(planned))) {
                drop = true;
            } else if (live(record.state) && rebuild) {
                drop = true;
                ++remade;
            } else if (record.state == State::paused) {
                // A link that stays paused while its sibling from the same app flows has lost its
                // place in the graph's schedule (seen after the session manager reconfigured our
                // ports when it restarted): that channel would be silent for good.
                const std::uint32_t app = planned.outputNode;
                const bool siblingFlows = std::any_of(before_.links.begin(), before_.links.end(), [&](const auto& other) {
                    return other.first.outputNode == app && other.second.state == State::active;
                });
                const Clock::time_point due = record.since + kStuckLinkTime;
                if (siblingFlows && c_.now >= due) {
                    drop = true;
                    if (portLives) ++lost;
                } else if (siblingFlows) {
                    wakeBy(due);
                }
            }
            if (drop) {
                if (record.state != State::none) plan_.drop.push_back(planned);
                kept.state = State::none;
            }
            // Refusals are counted while the output port lives; a new port is another link.
            if (kept.state == State::none && (kept.refusals == 0 || !portLives)) continue;
            next.links[planned] = kept;
        }
        if (remade > 0)
            act(RoutingAction::Kind::tellRelinking, 0, std::to_string(remade), "the capture node was configured again");
        if (lost > 0) act(RoutingAction::Kind::tellRelinking, 0, std::to_string(lost), "links were lost");
        if (c_.stopping) return;

        const NodeEntry* capture = g_.findNodeByName(c_.captureName);
        std::map<std::string, std::uint32_t> inputs;  // our input ports by channel
        if (capture)
            for (const PortEntry* port : g_.portsOf(capture->id, false)) inputs[port->channel] = port->id;
        for (const PlannedLink& planned : plan_.links) {
            LinkRecord& record = next.links[planned];
            if (live(record.state)) continue;
            if (record.refusals >= kMaxLinkFailures) continue;
            const auto input = inputs.find(planned.inputChannel);
            if (input == inputs.end()) continue;
            // The server refuses a second link between the same two ports.
            const bool taken = std::any_of(g_.links.begin(), g_.links.end(), [&](const auto& entry) {
                return entry.second.outputPort == planned.outputPort && entry.second.inputPort == input->second;
            });
            if (taken) continue;
            record.state = State::requested;
            record.since = c_.now;
            plan_.create.push_back(planned);
        }
        std::erase_if(next.links, [](const auto& entry) {
            return entry.second.state == State::none && entry.second.refusals == 0;
        });
    }

    StreamState decide(const NodeEntry& node, const StreamRecord* record, const std::optional<std::string>& routed,
                       bool told) {
        const auto unmovable = [&](const char* why) {
            const bool already = record && record->state == StreamState::unmovable && told;
            if (!already) act(RoutingAction::Kind::tellUnmovable, node.id, std::nullopt, why);
            keep(node, StreamState::unmovable, true);
            return StreamState::unmovable;
        };
        if (c_.parkName.empty()) {
            // An unmuted tap leaves routes alone, except a killed run's, which nobody else fixes.
            if (isDeadBrevlo(routed)) release(node);
            keep(node, StreamState::linked);
            return StreamState::linked;
        }
        if (!c_.hasMetadata) return unmovable("no session manager metadata");
        if (node.dontReconnect) return unmovable("the stream refuses to be moved");
        if (record && record->state == StreamState::userRouted) {
            keep(node, StreamState::userRouted, told);
            return StreamState::userRouted;
        }
        if (isOurs(routed)) {
            keep(node, StreamState::parked);
            if (record) plan_.state.streams[node.id].route = record->route;
            return StreamState::parked;
        }
        if (isOtherLiveBrevlo(routed)) {
            keep(node, StreamState::heldElsewhere);
            return StreamState::heldElsewhere;
        }
        const auto back = g_.returnTarget(node.id);
        if (record && record->state == StreamState::parked && (routed || back)) {
            // We parked it and someone routed it since (to a device, or to no target at all):
            // the user's choice wins. Both keys gone means the metadata itself was made anew
            // (the session manager restarted): park it again.
            act(RoutingAction::Kind::tellUserRouted, node.id, std::nullopt, routeName(routed).value_or("default"));
            if (back) act(RoutingAction::Kind::setReturn, node.id);
            handOverNodeKey(node, routed);
            keep(node, StreamState::userRouted, true);
            return StreamState::userRouted;
        }
        // Where it was goes first: whoever gives it back reads it there. A killed run's park is
        // no place to go back to, and its return key (if any) is still the stream's own.
        ReturnTarget was;
        if (back) {
            was = decodeReturnTarget(*back);
        } else {
            if (!isDeadBrevlo(routed)) was.object = g_.routingTarget(node.id);
            if (!nodeKeyIsBrevlo(node.id)) was.node = g_.nodeTarget(node.id);
            act(RoutingAction::Kind::setReturn, node.id, encodeReturnTarget(was));
        }
        act(RoutingAction::Kind::setTarget, node.id, c_.parkName);
        remember(node, was);
        keep(node, StreamState::parked);
        plan_.state.streams[node.id].route = was;
        return StreamState::parked;
    }

    const RoutingContext& c_;
    const GraphModel& g_;
    const std::map<std::uint32_t, StreamRecord>& old_;
    const RoutingState& before_;
    std::optional<std::uint32_t> captureID_;
    std::vector<std::string> inputs_;
    RoutingPlan plan_;
};

}  // namespace

RoutingPlan planRouting(const RoutingContext& context, const RoutingState& state) {
    return Planner(context, state).run();
}

std::string parkNameFor(const std::string& captureName) { return captureName + std::string(kParkSuffix); }

namespace {
constexpr const char* kObjectMember = "target.object";
constexpr const char* kNodeMember = "target.node";
}  // namespace

std::string encodeReturnTarget(const ReturnTarget& target) {
    std::map<std::string, std::string> members;
    if (target.object) members[kObjectMember] = *target.object;
    if (target.node) members[kNodeMember] = *target.node;
    return jsonObject(members);
}

ReturnTarget decodeReturnTarget(const std::string& value) {
    if (value.starts_with("=")) {
        if (value.size() == 1) return {};
        return {.object = value.substr(1)};
    }
    std::map<std::string, std::string> members = jsonStringMembers(value);
    ReturnTarget target;
    if (const auto it = members.find(kObjectMember); it != members.end()) target.object = it->second;
    if (const auto it = members.find(kNodeMember); it != members.end()) target.node = it->second;
    return target;
}

}  // namespace brevlo::pw

/*
 * Turns a list of routing actions into metadata writes and log lines, one action at a time. Writes
 * address a node by its ID; the graph is consulted for names and PIDs to log. Stopping a muted tap
 * goes through the same function, then watches the graph until the park has no incoming links.
 */
#include "platform/pipewire/routing_executor.h"

#include <algorithm>
#include <string>

#include "log/brevlo_logger.h"

namespace brevlo::pw {

namespace {

// Takes the context by value, so the caller's copy stays unchanged while the returned one gains
// the extra pair.
LogContext with(LogContext context, std::string key, std::string value) {
    context.emplace_back(std::move(key), std::move(value));
    return context;
}

// The PID is found through the node's client. If the client or its PID is missing, the line says
// "unknown"; if the node itself has gone, nothing is logged.
void announce(const GraphModel& graph, std::uint32_t id, const std::string& route) {
    const auto node = graph.nodes.find(id);
    if (node == graph.nodes.end()) return;
    std::string pid = "unknown";
    if (node->second.clientID)
        if (const auto client = graph.clients.find(*node->second.clientID); client != graph.clients.end())
            if (const auto p = client->second.processID()) pid = std::to_string(*p);
    log()->debug("Tapping stream", LogContext{{"node_id", std::to_string(id)},
                                              {"node_name", node->second.name},
                                              {"pid", pid},
                                              {"route", route}});
}

}  // namespace

void applyRoutingActions(PipeWireConnection& connection, const std::vector<RoutingAction>& actions) {
    const GraphModel& graph = connection.graph();
    for (const RoutingAction& action : actions) {
        // A node absent from the graph only leaves the name empty: the action is still carried
        // out.
        const auto node = graph.nodes.find(action.node);
        const std::string name = node != graph.nodes.end() ? node->second.name : "";
        const LogContext context{{"node_id", std::to_string(action.node)}, {"node_name", name}};
        // The kind decides what `value` and `detail` mean: `value` is the key's new content for
        // the three writes, but the list of links for tellRelinking and the message for
        // tellGaveUp.
        switch (action.kind) {
            case RoutingAction::Kind::setTarget:
                connection.setRoutingKey(action.node, "target.object", action.value);
                break;
            case RoutingAction::Kind::setNodeTarget:
                connection.setRoutingKey(action.node, "target.node", action.value);
                break;
            case RoutingAction::Kind::setReturn:
                connection.setRoutingKey(action.node, kReturnTargetKey, action.value);
                break;
            case RoutingAction::Kind::announce:
                announce(graph, action.node, action.detail);
                break;
            case RoutingAction::Kind::tellUnmovable:
                log()->info("Cannot mute a tapped stream, so it stays audible", with(context, "reason", action.detail));
                break;
            case RoutingAction::Kind::tellUserRouted:
                log()->info("A tapped stream was moved elsewhere; it stays tapped but is no longer muted",
                            with(context, "target", action.detail));
                break;
            case RoutingAction::Kind::tellRelinking:
                log()->debug("Relinking tapped streams", LogContext{{"links", action.value.value_or("")},
                                                                    {"reason", action.detail}});
                break;
            case RoutingAction::Kind::tellGaveUp:
                log()->error("Cannot link a tapped stream to the capture node",
                             LogContext{{"node_id", std::to_string(action.node)},
                                        {"input", action.detail},
                                        {"message", action.value.value_or("")}});
                break;
            case RoutingAction::Kind::tellSentBack:
                // Only the detail "park" is reported at info level; any other goes to debug.
                if (action.detail == "park")
                    log()->info("A stream was moved to the sink that holds muted streams; it was sent back", context);
                else
                    log()->debug("Sent back a stream routed to the capture node by someone else", context);
                break;
        }
    }
}

void releaseParkedStreams(PipeWireConnection& connection, const RoutingPlan& stoppingPlan, const std::string& parkName) {
    applyRoutingActions(connection, stoppingPlan.actions);
    // An empty name means there is no park to drain, so the stop ends once the keys are written.
    if (parkName.empty()) return;
    // The writes reach the session manager before we look for the links it takes away.
    connection.roundTrip(PipeWireConnection::kServerTimeout);
    const NodeEntry* park = connection.graph().findNodeByName(parkName);
    if (!park) return;
    // The ID is copied because the wait releases the lock: the graph may change meanwhile, and the
    // entry `park` points to may go.
    const std::uint32_t parkID = park->id;
    connection.waitUntil(
        [&] {
            // Only links that end at the park count. With a park of ID 57, a link from 40 to 57
            // keeps the wait going, while one from 57 to 60 does not. With no links into it at the
            // start, the condition already holds.
            return std::none_of(connection.graph().links.begin(), connection.graph().links.end(),
                                [&](const auto& entry) { return entry.second.inputNode == parkID; });
        },
        kReleaseTimeout);
}

}  // namespace brevlo::pw

// What the backend knows of the PipeWire graph, kept current from registry events on the loop
// thread. Plain data, so that the tap's choices can be tested without a server.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipewire/process_identity.h"
#include "utils/device_names.h"

namespace brevlo::pw {

using Clock = std::chrono::steady_clock;

// A PipeWire client: one connection to the server, and the process behind it.
struct ClientEntry {
    std::uint32_t id = 0;
    std::optional<pid_t> secPid;  // pipewire.sec.pid: from the socket, as the server saw it
    std::optional<pid_t> appPid;  // application.process.id: what the client says of itself
    std::string api;              // client.api
    std::string applicationName;  // application.name
    std::string binary;           // application.process.binary: what the client says it runs
    // Whether appPid names this client's process on the host, rather than in a sandbox's PID
    // namespace where the number may belong to anything on the host.
    bool appPidOnHost = true;
    bool infoReceived = false;    // appPid and api are known only after the bound client's info

    // The process behind the client. pipewire-pulse opens one connection per Pulse client, all
    // from its own PID, so there only the application's own word names the process.
    std::optional<pid_t> processID() const {
        if (api == "pipewire-pulse") return appPid;
        return secPid ? secPid : appPid;
    }

    bool isProcess(const ProcessIdentity& process) const {
        if (processID() == process.pid) return api != "pipewire-pulse" || appPidOnHost;
        // A Pulse client in a sandbox knows only its PID inside; the server cannot see through.
        return process.namespacedPid && api == "pipewire-pulse" && appPid == process.namespacedPid &&
               binary == process.binary;
    }
};

// A node: an app's stream, a sink, our capture node.
struct NodeEntry {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> clientID;
    std::string mediaClass;
    std::string name;
    std::optional<std::uint64_t> serial;
    bool inLinkGroup = false;  // a half of a loopback or filter chain
    bool dontReconnect = false;
    bool running = false;  // the node's state is "running": it moves audio now
    // The channels the app itself plays (its stream's format), before its adapter shapes them to
    // the sink: empty until known.
    std::vector<std::string> contentChannels;
};

// One port of a node, one channel each.
struct PortEntry {
    std::uint32_t id = 0;
    std::uint32_t nodeID = 0;
    bool isOutput = false;
    bool isMonitor = false;
    std::string channel;  // audio.channel: FL, FR, MONO, AUX0, ...
    std::string name;     // port.name
};

// A link from an output port to an input port; clientID is the client that made it.
struct LinkEntry {
    std::uint32_t id = 0;
    std::uint32_t outputNode = 0;
    std::uint32_t outputPort = 0;
    std::uint32_t inputNode = 0;
    std::uint32_t inputPort = 0;
    std::optional<std::uint32_t> clientID;
};

// Every node of ours is named after the aggregate device, then a dot and what makes it unique,
// in this run and in any other Brevlo's.
inline bool isBrevloNodeName(std::string_view name) {
    return name.size() > kAggregateDeviceName.size() && name.starts_with(kAggregateDeviceName) &&
           name[kAggregateDeviceName.size()] == '.';
}

// Where a stream was routed before a muted tap parked it, kept beside its "target.object" in the
// "default" metadata so that any run can give it back.
inline constexpr const char* kReturnTargetKey = "brevlo.return-target";

// The whole graph as the connection has bound it. The connection owns the one live copy and
// changes it on the loop thread; everyone else reads it with the loop's lock held.
struct GraphModel {
    std::map<std::uint32_t, ClientEntry> clients;
    std::map<std::uint32_t, NodeEntry> nodes;
    std::map<std::uint32_t, PortEntry> ports;
    std::map<std::uint32_t, LinkEntry> links;
    // The session manager's routing choice per node: "target.object" in the "default" metadata.
    std::map<std::uint32_t, std::string> routingTargets;
    // "target.node" in the same metadata: the older key, by node ID, which WirePlumber 0.4's
    // restore-stream writes for a new stream (restore-stream.lua:203-213) and reads only when
    // "target.object" is absent (policy-node.lua:286-300).
    std::map<std::uint32_t, std::string> nodeTargets;
    // kReturnTargetKey per node, in the same metadata.
    std::map<std::uint32_t, std::string> returnTargets;
    // Nodes whose routing keys we wrote and the server has not yet confirmed (the round trip
    // after the write is not back): the three tables above hold what it confirmed.
    std::set<std::uint32_t> unconfirmed;
    std::string defaultSinkName;  // "default.audio.sink" in the same metadata

    // Global IDs are reused at once, so a removal must reach every table.
    void remove(std::uint32_t id) {
        clients.erase(id);
        nodes.erase(id);
        ports.erase(id);
        links.erase(id);
        routingTargets.erase(id);
        nodeTargets.erase(id);
        returnTargets.erase(id);
        unconfirmed.erase(id);
    }

    std::optional<std::string> routingTarget(std::uint32_t node) const {
        const auto it = routingTargets.find(node);
        if (it == routingTargets.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::string> nodeTarget(std::uint32_t node) const {
        const auto it = nodeTargets.find(node);
        if (it == nodeTargets.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::string> returnTarget(std::uint32_t node) const {
        const auto it = returnTargets.find(node);
        if (it == returnTargets.end()) return std::nullopt;
        return it->second;
    }

    const NodeEntry* findNodeByName(const std::string& name) const {
        for (const auto& [id, node] : nodes)
            if (node.name == name) return &node;
        return nullptr;
    }

    // The node a "target.object" value names, as the session manager reads it: a number is a
    // serial, anything else a node name (policy-node.lua:306-325).
    const NodeEntry* findTargetObject(std::string_view value) const {
        std::uint64_t serial = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), serial);
        const bool number = !value.empty() && error == std::errc() && end == value.data() + value.size();
        for (const auto& [id, node] : nodes)
            if (number ? node.serial == serial : node.name == value) return &node;
        return nullptr;
    }

    // The node a "target.node" value names: a node ID.
    const NodeEntry* findTargetNode(std::string_view value) const {
        std::uint32_t id = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
        if (value.empty() || error != std::errc() || end != value.data() + value.size()) return nullptr;
        const auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }

    std::vector<const PortEntry*> portsOf(std::uint32_t nodeID, bool output) const {
        std::vector<const PortEntry*> result;
        for (const auto& [id, port] : ports)
            if (port.nodeID == nodeID && port.isOutput == output && !port.isMonitor) result.push_back(&port);
        return result;
    }

    // The channels of a node's inputs, in port order: a sink's layout.
    std::vector<std::string> inputLayoutOf(const std::string& nodeName) const {
        std::vector<std::string> layout;
        if (const NodeEntry* node = findNodeByName(nodeName))
            for (const PortEntry* port : portsOf(node->id, false)) layout.push_back(port->channel);
        return layout;
    }

    bool hasClientWithProcess(const ProcessIdentity& process) const {
        for (const auto& [id, client] : clients)
            if (client.isProcess(process)) return true;
        return false;
    }
};

}  // namespace brevlo::pw

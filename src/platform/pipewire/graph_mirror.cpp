/*
 * Turns registry, client, node and metadata events into edits of one GraphModel, graph_, with
 * handlers that return whether there is something new to plan from. A global first creates a bare
 * entry in onGlobal, whose result asks for the binding that later feeds onClientInfo, onNodeInfo,
 * onNodeState or onNodeFormat; those four ignore an ID that has no entry. Routing keys arrive
 * through onDefaultProperty, which also ticks off our own writes queued by noteWrite. The queue
 * writes_ is the source of graph_.unconfirmed, which is rebuilt from it when a write is confirmed
 * or expires.
 */
#include "platform/pipewire/graph_mirror.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pipewire/metadata_json.h"
#include "platform/pipewire/process_identity.h"

namespace brevlo::pw {

namespace {

// Events may carry no properties at all, so a null dictionary reads like an absent key.
const char* lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

// An absent key becomes an empty string, because a std::string must not be built from null.
std::string text(const spa_dict* props, const char* key) {
    const char* value = lookup(props, key);
    return value ? value : "";
}

// The whole value must be a number that fits T: "42" gives 42, while "42x", "" and, for a 32-bit
// T, "4294967296" all give nullopt, so a damaged ID is never taken for a real one.
template <typename T>
std::optional<T> lookupNumber(const spa_dict* props, const char* key) {
    const char* value = lookup(props, key);
    if (!value) return std::nullopt;
    T number{};
    const std::string_view view(value);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), number);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return number;
}

bool lookupBool(const spa_dict* props, const char* key) {
    const char* value = lookup(props, key);
    return value && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

// Maps a metadata key to the table that mirrors it, or null for a key that is not per-node
// routing. The pointer leads into the graph itself, so writing through it changes the model.
std::map<std::uint32_t, std::string>* routingTable(GraphModel& graph, std::string_view key) {
    if (key == "target.object") return &graph.routingTargets;
    if (key == "target.node") return &graph.nodeTargets;
    if (key == kReturnTargetKey) return &graph.returnTargets;
    return nullptr;
}

}  // namespace

// Enters a new global and tells the caller what to bind. Numbers missing from ports and links
// become 0, while a missing client ID or serial stays nullopt. Among nodes, only playback streams
// are bound, so other nodes never get the details that come with node info.
GraphMirror::Bind GraphMirror::onGlobal(std::uint32_t id, std::string_view type, const spa_dict* props, bool* changed) {
    // Whatever the ID meant before is gone by now, though its removal may not have come.
    graph_.remove(id);
    *changed = true;
    if (type == PW_TYPE_INTERFACE_Client) {
        graph_.clients[id] = ClientEntry{.id = id, .secPid = lookupNumber<pid_t>(props, PW_KEY_SEC_PID)};
        return Bind::client;
    }
    if (type == PW_TYPE_INTERFACE_Node) {
        NodeEntry node{.id = id,
                       .clientID = lookupNumber<std::uint32_t>(props, PW_KEY_CLIENT_ID),
                       .mediaClass = text(props, PW_KEY_MEDIA_CLASS),
                       .name = text(props, PW_KEY_NODE_NAME),
                       .serial = lookupNumber<std::uint64_t>(props, PW_KEY_OBJECT_SERIAL)};
        // Read before the move on the next line, which leaves the strings of node unspecified.
        const bool playback = node.mediaClass == "Stream/Output/Audio";
        graph_.nodes[id] = std::move(node);
        // Link groups, dont-reconnect and the app's own format are in the bound node only.
        return playback ? Bind::node : Bind::nothing;
    }
    if (type == PW_TYPE_INTERFACE_Port) {
        graph_.ports[id] = PortEntry{.id = id,
                                     .nodeID = lookupNumber<std::uint32_t>(props, PW_KEY_NODE_ID).value_or(0),
                                     .isOutput = text(props, PW_KEY_PORT_DIRECTION) == "out",
                                     .isMonitor = lookupBool(props, PW_KEY_PORT_MONITOR),
                                     .channel = text(props, PW_KEY_AUDIO_CHANNEL),
                                     .name = text(props, PW_KEY_PORT_NAME)};
        return Bind::nothing;
    }
    if (type == PW_TYPE_INTERFACE_Link) {
        graph_.links[id] =
            LinkEntry{.id = id,
                      .outputNode = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_OUTPUT_NODE).value_or(0),
                      .outputPort = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_OUTPUT_PORT).value_or(0),
                      .inputNode = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_INPUT_NODE).value_or(0),
                      .inputPort = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_INPUT_PORT).value_or(0),
                      .clientID = lookupNumber<std::uint32_t>(props, PW_KEY_CLIENT_ID)};
        return Bind::nothing;
    }
    *changed = false;
    if (type == PW_TYPE_INTERFACE_Metadata) {
        const std::string name = text(props, PW_KEY_METADATA_NAME);
        if (name == "default") {
            // Remembered so that onGlobalRemove can tell the loss of this metadata from that of an
            // ordinary object.
            defaultMetadataID_ = id;
            return Bind::defaultMetadata;
        }
        if (name == "settings") return Bind::settingsMetadata;
    }
    return Bind::nothing;
}

// Forgets an ID in every table, together with our writes that wait on it, and reports a change
// even for an ID the graph did not hold.
bool GraphMirror::onGlobalRemove(std::uint32_t id) {
    // The session manager's routing and its default sink went with its metadata (it stopped, or
    // restarts); the new metadata tells them again.
    if (defaultMetadataID_ == id) {
        defaultMetadataID_.reset();
        ++sessionManagerLosses_;
        graph_.routingTargets.clear();
        graph_.nodeTargets.clear();
        graph_.returnTargets.clear();
        graph_.defaultSinkName.clear();
    }
    graph_.remove(id);
    // Writes to a node that went are never announced.
    std::erase_if(writes_, [&](const Write& write) { return write.node == id; });
    return true;
}

// Completes a client that onGlobal entered with little more than its ID. Fields absent from props
// are cleared, except secPid, which keeps the value from the registry when the info does not
// repeat it.
bool GraphMirror::onClientInfo(std::uint32_t id, const spa_dict* props) {
    const auto it = graph_.clients.find(id);
    if (it == graph_.clients.end()) return false;
    ClientEntry& client = it->second;
    if (auto secPid = lookupNumber<pid_t>(props, PW_KEY_SEC_PID)) client.secPid = secPid;
    client.appPid = lookupNumber<pid_t>(props, PW_KEY_APP_PROCESS_ID);
    client.api = text(props, PW_KEY_CLIENT_API);
    client.applicationName = text(props, PW_KEY_APP_NAME);
    client.binary = text(props, PW_KEY_APP_PROCESS_BINARY);
    // A Pulse client's word is all there is of its PID; in a sandbox that word is the sandbox's
    // number, which on the host names another process, or none.
    if (client.api == "pipewire-pulse" && client.appPid && !client.binary.empty())
        client.appPidOnHost = executableName(*client.appPid) == client.binary;
    // Set last, once the fields that processID() and isProcess() depend on are filled in.
    client.infoReceived = true;
    return true;
}

bool GraphMirror::onNodeInfo(std::uint32_t id, const spa_dict* props) {
    const auto it = graph_.nodes.find(id);
    if (it == graph_.nodes.end()) return false;
    // Being in a link group is told by the key's presence alone; its value is not looked at.
    it->second.inLinkGroup = lookup(props, PW_KEY_NODE_LINK_GROUP) != nullptr;
    it->second.dontReconnect = lookupBool(props, PW_KEY_NODE_DONT_RECONNECT);
    return true;
}

// Reports a change only when the state flips, so repeated announcements of the same state cost no
// planning.
bool GraphMirror::onNodeState(std::uint32_t id, bool running) {
    const auto it = graph_.nodes.find(id);
    if (it == graph_.nodes.end() || it->second.running == running) return false;
    it->second.running = running;
    return true;
}

// Derives the app's own channel names from its stream format. A null param, or one that is not raw
// audio, gives an empty list, which replaces an earlier layout and means "not known".
bool GraphMirror::onNodeFormat(std::uint32_t id, const spa_pod* param) {
    const auto it = graph_.nodes.find(id);
    if (it == graph_.nodes.end()) return false;
    std::vector<std::string> channels;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    spa_audio_info_raw info{};
    if (param && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
        mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_audio_raw_parse(param, &info) >= 0) {
        // The count comes from the stream, while info.position has SPA_AUDIO_MAX_CHANNELS entries,
        // so the smaller of the two bounds the loop.
        for (std::uint32_t c = 0; c < std::min<std::uint32_t>(info.channels, SPA_AUDIO_MAX_CHANNELS); ++c) {
            const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[c]);
            // A position without a name still takes a slot, so that the list's indexes stay those
            // of the stream's channels.
            channels.emplace_back(name ? name : "");
        }
        // A stream that names no positions plays one or two plain channels.
        if (info.flags & SPA_AUDIO_FLAG_UNPOSITIONED)
            channels = info.channels == 1 ? std::vector<std::string>{"MONO"} : std::vector<std::string>{"FL", "FR"};
    }
    if (channels == it->second.contentChannels) return false;
    it->second.contentChannels = std::move(channels);
    return true;
}

// Applies one change of the "default" metadata, where a null value means that the key was removed.
// Returns false for keys the model does not keep.
bool GraphMirror::onDefaultProperty(std::uint32_t subject, const char* key, const char* value) {
    if (!key) {
        // No key: every key of the subject went, or of every subject.
        for (auto* table : {&graph_.routingTargets, &graph_.nodeTargets, &graph_.returnTargets}) {
            if (subject == PW_ID_ANY)
                table->clear();
            else
                table->erase(subject);
        }
        if (subject == PW_ID_ANY || subject == PW_ID_CORE) graph_.defaultSinkName.clear();
        return true;
    }
    // Comes before the key is sorted out, and compares against the queued writes, not the tables,
    // so it does not matter that the table is updated only afterwards.
    confirm(subject, key, value);
    if (subject == PW_ID_CORE && std::strcmp(key, "default.audio.sink") == 0) {
        // The value is a JSON object: {"name":"sink-a"} makes sink-a the default. A removed key or
        // an object without "name" leaves the default empty.
        const auto members = value ? jsonStringMembers(value) : std::map<std::string, std::string>{};
        const auto name = members.find("name");
        graph_.defaultSinkName = name == members.end() ? "" : name->second;
        return true;
    }
    std::map<std::uint32_t, std::string>* table = routingTable(graph_, key);
    if (!table) return false;
    if (value)
        (*table)[subject] = value;
    else
        table->erase(subject);
    return true;
}

// Keeps the last good rate: a removed key, text that does not start with a number, or 0 leaves
// clockRate_ as it was.
void GraphMirror::onSettingsProperty(std::uint32_t subject, const char* key, const char* value) {
    if (subject != PW_ID_CORE || !key || std::strcmp(key, "clock.rate") != 0 || !value) return;
    std::uint32_t rate = 0;
    const std::string_view view(value);
    if (std::from_chars(view.data(), view.data() + view.size(), rate).ec == std::errc() && rate > 0) clockRate_ = rate;
}

// Queues a write of ours until it is confirmed or expires; nullopt as the value stands for
// removing the key.
void GraphMirror::noteWrite(std::uint32_t node, std::string_view key, const std::optional<std::string>& value,
                            Clock::time_point now) {
    // A write that changes nothing is never announced: nothing to wait for, when nothing else of
    // ours to that key is on its way either.
    const std::map<std::uint32_t, std::string>* table = routingTable(graph_, key);
    const bool pending = std::any_of(writes_.begin(), writes_.end(),
                                     [&](const Write& write) { return write.node == node && write.key == key; });
    // If the table has "57" for the node and nothing is queued, writing "57" again returns here.
    // With "60" still queued, the same "57" is a real change once "60" lands, so it must be queued
    // too.
    if (table && !pending) {
        const auto current = table->find(node);
        if (current == table->end() ? !value : value == current->second) return;
    }
    writes_.push_back(Write{node, std::string(key), value, now});
    graph_.unconfirmed.insert(node);
}

// With "60" and then "57" queued for one key, a change to "57" does not match the first entry and
// removes nothing; "60" has to come back first.
void GraphMirror::confirm(std::uint32_t node, std::string_view key, const char* value) {
    // Changes come back in the order they were made, and an older one (someone else's, before
    // ours) may come first: the first write of ours to the key that this change matches is done.
    const auto it = std::find_if(writes_.begin(), writes_.end(), [&](const Write& write) {
        return write.node == node && (key.empty() || write.key == key);
    });
    if (it == writes_.end()) return;
    const bool matches = key.empty() ? !it->value : (value ? it->value == value : !it->value);
    if (!matches) return;
    writes_.erase(it);
    refreshUnconfirmed();
}

// Rebuilt from the queue rather than erased by node, because a node with two writes queued must go
// on waiting when only one of them is done.
void GraphMirror::refreshUnconfirmed() {
    graph_.unconfirmed.clear();
    for (const Write& write : writes_) graph_.unconfirmed.insert(write.node);
}

// The result compares counts of nodes, not of writes: if one of a node's two writes expires, the
// node still waits and the answer is false.
bool GraphMirror::expireWrites(Clock::time_point now) {
    const std::size_t before = graph_.unconfirmed.size();
    std::erase_if(writes_, [&](const Write& write) { return now - write.at >= kConfirmTimeout; });
    refreshUnconfirmed();
    return graph_.unconfirmed.size() != before;
}

// Gives the time for the next expireWrites call, or nullopt when nothing waits. Writes noted at
// 100 ms and 300 ms give 600 ms, when the first has reached the timeout and the second has not.
std::optional<Clock::time_point> GraphMirror::nextExpiry() const {
    if (writes_.empty()) return std::nullopt;
    Clock::time_point first = writes_.front().at;
    for (const Write& write : writes_) first = std::min(first, write.at);
    return first + kConfirmTimeout;
}

}  // namespace brevlo::pw

// The graph as the server's events describe it: registry globals, the bound clients' and nodes'
// info, the "default" and "settings" metadata, and the writes of ours the server has yet to
// confirm. Plain events in, a GraphModel out, on the loop thread; the connection binds the objects
// and feeds their events here, and the tests feed recorded ones. Each event handler says whether
// the graph changed, so that the planner runs only then.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipewire/graph_model.h"

struct spa_dict;
struct spa_pod;

namespace brevlo::pw {

class GraphMirror {
public:
    // What the connection is to bind of a new global: its info or its properties feed the model.
    enum class Bind { nothing, client, node, defaultMetadata, settingsMetadata };

    const GraphModel& graph() const { return graph_; }
    std::optional<std::uint32_t> defaultMetadataID() const { return defaultMetadataID_; }
    // How often the session manager's "default" metadata went away: it stopped or restarted.
    std::uint32_t sessionManagerLosses() const { return sessionManagerLosses_; }
    // The graph's clock rate, from the "settings" metadata.
    std::optional<std::uint32_t> clockRate() const { return clockRate_; }

    // The registry's events. Global IDs are reused at once: a new global replaces whatever the ID
    // meant before.
    Bind onGlobal(std::uint32_t id, std::string_view type, const spa_dict* props, bool* changed);
    bool onGlobalRemove(std::uint32_t id);
    // The bound objects' events.
    bool onClientInfo(std::uint32_t id, const spa_dict* props);
    bool onNodeInfo(std::uint32_t id, const spa_dict* props);
    bool onNodeState(std::uint32_t id, bool running);
    bool onNodeFormat(std::uint32_t id, const spa_pod* param);
    bool onDefaultProperty(std::uint32_t subject, const char* key, const char* value);
    void onSettingsProperty(std::uint32_t subject, const char* key, const char* value);

    // Our own writes of routing keys. The "default" metadata belongs to the session manager: the
    // server hands a write on to it, and it announces the change to every client, us included
    // (a round trip with the server says nothing of that). So a node waits
    // (GraphModel::unconfirmed) until the change of each of its writes has come back, or, for a
    // write that changes nothing and so is never announced, until kConfirmTimeout has passed.
    static constexpr auto kConfirmTimeout = std::chrono::milliseconds(500);
    void noteWrite(std::uint32_t node, std::string_view key, const std::optional<std::string>& value,
                   Clock::time_point now);
    // Gives up waiting for writes older than kConfirmTimeout; true if a node stopped waiting.
    bool expireWrites(Clock::time_point now);
    // When the oldest write still waiting gives up.
    std::optional<Clock::time_point> nextExpiry() const;

private:
    GraphModel graph_;
    std::optional<std::uint32_t> defaultMetadataID_;
    std::uint32_t sessionManagerLosses_ = 0;
    std::optional<std::uint32_t> clockRate_;
    struct Write {
        std::uint32_t node;
        std::string key;
        std::optional<std::string> value;
        Clock::time_point at;
    };
    void confirm(std::uint32_t node, std::string_view key, const char* value);
    void refreshUnconfirmed();

    std::deque<Write> writes_;  // oldest first
};

}  // namespace brevlo::pw

#include <gtest/gtest.h>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipewire/graph_mirror.h"

namespace brevlo::pw {
namespace {

// A registry global's properties, as the server sends them.
class Props {
public:
    Props(std::initializer_list<std::pair<const char*, const char*>> items) {
        for (const auto& [key, value] : items) items_.push_back(SPA_DICT_ITEM_INIT(key, value));
        dict_ = SPA_DICT_INIT(items_.data(), static_cast<std::uint32_t>(items_.size()));
    }
    const spa_dict* operator&() const { return &dict_; }

private:
    std::vector<spa_dict_item> items_;
    spa_dict dict_{};
};

GraphMirror::Bind global(GraphMirror& mirror, std::uint32_t id, const char* type, const Props& props) {
    bool changed = false;
    return mirror.onGlobal(id, type, &props, &changed);
}

TEST(GraphMirror, FollowsTheRegistryAsGlobalIDsAreReusedAtOnce) {
    GraphMirror mirror;
    EXPECT_EQ(global(mirror, 10, PW_TYPE_INTERFACE_Client, {{PW_KEY_SEC_PID, "100"}}), GraphMirror::Bind::client);
    EXPECT_EQ(global(mirror, 20, PW_TYPE_INTERFACE_Node,
           {{PW_KEY_CLIENT_ID, "10"}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}, {PW_KEY_NODE_NAME, "player"},
            {PW_KEY_OBJECT_SERIAL, "2020"}}),
              GraphMirror::Bind::node);  // a player's node: its format and properties are wanted
    global(mirror, 21, PW_TYPE_INTERFACE_Port,
           {{PW_KEY_NODE_ID, "20"}, {PW_KEY_PORT_DIRECTION, "out"}, {PW_KEY_AUDIO_CHANNEL, "FL"},
            {PW_KEY_PORT_NAME, "output_FL"}});
    global(mirror, 22, PW_TYPE_INTERFACE_Link,
           {{PW_KEY_LINK_OUTPUT_NODE, "20"}, {PW_KEY_LINK_OUTPUT_PORT, "21"}, {PW_KEY_LINK_INPUT_NODE, "30"},
            {PW_KEY_LINK_INPUT_PORT, "31"}, {PW_KEY_CLIENT_ID, "5"}});
    const GraphModel& graph = mirror.graph();
    EXPECT_EQ(graph.clients.at(10).secPid, 100);
    EXPECT_EQ(graph.nodes.at(20).serial, 2020U);
    EXPECT_TRUE(graph.ports.at(21).isOutput);
    EXPECT_EQ(graph.links.at(22).inputPort, 31U);

    // The port's ID comes back as a link before its removal was seen: the port is gone.
    global(mirror, 21, PW_TYPE_INTERFACE_Link, {{PW_KEY_LINK_OUTPUT_NODE, "40"}, {PW_KEY_LINK_INPUT_NODE, "41"}});
    EXPECT_FALSE(graph.ports.contains(21));
    EXPECT_EQ(graph.links.at(21).outputNode, 40U);
    EXPECT_TRUE(mirror.onGlobalRemove(20));
    EXPECT_FALSE(graph.nodes.contains(20));
    // Malformed numbers are no numbers.
    global(mirror, 23, PW_TYPE_INTERFACE_Node, {{PW_KEY_CLIENT_ID, "1x"}, {PW_KEY_OBJECT_SERIAL, ""}});
    EXPECT_FALSE(graph.nodes.at(23).clientID);
    EXPECT_FALSE(graph.nodes.at(23).serial);
}

TEST(GraphMirror, KnowsAClientsProcessOnlyFromItsInfo) {
    GraphMirror mirror;
    global(mirror, 10, PW_TYPE_INTERFACE_Client, {{PW_KEY_SEC_PID, "500"}});
    EXPECT_FALSE(mirror.graph().clients.at(10).infoReceived);
    EXPECT_TRUE(mirror.onClientInfo(
        10, &Props{{PW_KEY_APP_PROCESS_ID, "321"}, {PW_KEY_CLIENT_API, "pipewire-pulse"}, {PW_KEY_APP_NAME, "paplay"}}));
    const ClientEntry& client = mirror.graph().clients.at(10);
    EXPECT_TRUE(client.infoReceived);
    EXPECT_EQ(client.processID(), 321);  // a Pulse client: its own word, not the server's socket
    EXPECT_FALSE(mirror.onClientInfo(99, &Props{}));
}

TEST(GraphMirror, KeepsTheRoutingKeysAndTheDefaultSinkOfTheSessionManagersMetadata) {
    GraphMirror mirror;
    EXPECT_EQ(global(mirror, 5, PW_TYPE_INTERFACE_Metadata, {{PW_KEY_METADATA_NAME, "default"}}),
              GraphMirror::Bind::defaultMetadata);
    const GraphModel& graph = mirror.graph();
    struct Event {
        std::uint32_t subject;
        const char* key;
        const char* value;
    };
    const Event events[] = {
        {0, "default.audio.sink", R"({ "name": "a \"quoted\" sink" })"},
        {20, "target.object", "2031"},
        {20, "target.node", "31"},
        {20, kReturnTargetKey, "{}"},
        {21, "target.object", "speakers"},
        {20, "some.other.key", "x"},
    };
    for (const Event& e : events) mirror.onDefaultProperty(e.subject, e.key, e.value);
    EXPECT_EQ(graph.defaultSinkName, "a \"quoted\" sink");
    EXPECT_EQ(graph.routingTarget(20), "2031");
    EXPECT_EQ(graph.nodeTarget(20), "31");
    EXPECT_EQ(graph.returnTarget(20), "{}");
    EXPECT_FALSE(mirror.onDefaultProperty(20, "some.other.key", "y"));

    mirror.onDefaultProperty(20, "target.node", nullptr);  // one key deleted
    EXPECT_FALSE(graph.nodeTarget(20));
    mirror.onDefaultProperty(20, nullptr, nullptr);  // every key of a subject
    EXPECT_FALSE(graph.routingTarget(20));
    EXPECT_EQ(graph.routingTarget(21), "speakers");
    mirror.onDefaultProperty(PW_ID_ANY, nullptr, nullptr);  // every key
    EXPECT_FALSE(graph.routingTarget(21));

    // The metadata goes with a session manager that stops: its routing and its default sink go
    // with it, and the loss is counted.
    mirror.onDefaultProperty(0, "default.audio.sink", R"({"name":"speakers"})");
    mirror.onDefaultProperty(21, "target.object", "speakers");
    mirror.onGlobalRemove(5);
    EXPECT_EQ(mirror.sessionManagerLosses(), 1U);
    EXPECT_FALSE(mirror.defaultMetadataID());
    EXPECT_EQ(graph.defaultSinkName, "");
    EXPECT_FALSE(graph.routingTarget(21));
}

TEST(GraphMirror, AWriteOfOursCountsOnceTheSessionManagerAnnouncesIt) {
    GraphMirror mirror;
    global(mirror, 5, PW_TYPE_INTERFACE_Metadata, {{PW_KEY_METADATA_NAME, "default"}});
    const GraphModel& graph = mirror.graph();
    const Clock::time_point t0{std::chrono::seconds(10)};
    mirror.onDefaultProperty(20, "target.object", "speakers");

    // Park, then the park's node key: each waits for its own announcement.
    mirror.noteWrite(20, "target.object", "park", t0);
    mirror.noteWrite(20, "target.node", "-1", t0);
    EXPECT_EQ(graph.unconfirmed, (std::set<std::uint32_t>{20}));
    // An older change (another client's, made before ours) is no announcement of ours.
    mirror.onDefaultProperty(20, "target.object", "other park");
    EXPECT_EQ(graph.unconfirmed, (std::set<std::uint32_t>{20}));
    EXPECT_EQ(graph.routingTarget(20), "other park");  // the model tells what was announced
    mirror.onDefaultProperty(20, "target.object", "park");
    mirror.onDefaultProperty(20, "target.node", "-1");
    EXPECT_TRUE(graph.unconfirmed.empty());

    // A write that changes nothing is never announced, and is not waited for.
    mirror.noteWrite(20, "target.node", "-1", t0);
    mirror.noteWrite(21, kReturnTargetKey, std::nullopt, t0);
    EXPECT_TRUE(graph.unconfirmed.empty());

    // One that the model thought would change something, but did not, is given up on in time.
    mirror.noteWrite(22, "target.object", "park", t0);
    EXPECT_EQ(mirror.nextExpiry(), t0 + GraphMirror::kConfirmTimeout);
    EXPECT_FALSE(mirror.expireWrites(t0 + GraphMirror::kConfirmTimeout / 2));
    EXPECT_TRUE(mirror.expireWrites(t0 + GraphMirror::kConfirmTimeout));
    EXPECT_TRUE(graph.unconfirmed.empty());
    EXPECT_FALSE(mirror.nextExpiry());

    // Writes to a node that goes are never announced.
    mirror.noteWrite(23, "target.object", "park", t0);
    mirror.onGlobalRemove(23);
    EXPECT_TRUE(graph.unconfirmed.empty());
}

TEST(GraphMirror, ReadsTheChannelsAnAppPlaysFromItsFormat) {
    GraphMirror mirror;
    global(mirror, 20, PW_TYPE_INTERFACE_Node, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}});
    const auto format = [&](std::uint32_t channels, std::vector<std::uint32_t> positions, bool unpositioned) {
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = channels;
        info.flags = unpositioned ? SPA_AUDIO_FLAG_UNPOSITIONED : 0;
        for (std::size_t c = 0; c < positions.size(); ++c) info.position[c] = positions[c];
        const spa_pod* pod = spa_format_audio_raw_build(&builder, SPA_PARAM_Format, &info);
        mirror.onNodeFormat(20, pod);
        return mirror.graph().nodes.at(20).contentChannels;
    };
    EXPECT_EQ(format(2, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}, false), (std::vector<std::string>{"FL", "FR"}));
    EXPECT_EQ(format(1, {SPA_AUDIO_CHANNEL_FC}, false), (std::vector<std::string>{"FC"}));
    EXPECT_EQ(format(1, {}, true), (std::vector<std::string>{"MONO"}));
    EXPECT_EQ(format(2, {}, true), (std::vector<std::string>{"FL", "FR"}));
    mirror.onNodeFormat(20, nullptr);
    EXPECT_TRUE(mirror.graph().nodes.at(20).contentChannels.empty());
}

}  // namespace
}  // namespace brevlo::pw

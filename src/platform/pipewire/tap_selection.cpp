#include "platform/pipewire/tap_selection.h"

#include <algorithm>
#include <utility>

#include "platform/pipewire/channel_fold.h"

namespace brevlo::pw {

namespace {
// SPA_AUDIO_MAX_CHANNELS (PipeWire 0.3.65 spa/param/audio/raw.h:43), the most a format can name;
// this file stays free of PipeWire's headers.
constexpr std::size_t kMaxCaptureChannels = 64;
}  // namespace

TapSelection::TapSelection(TapRequest request, pid_t ownProcess)
    : request_(std::move(request)), ownProcess_(ownProcess) {
    for (const ProcessIdentity& process : request_.processes) listed_.push_back({process});
}

std::vector<ProcessIdentity> TapSelection::noteEndedProcesses(const StartTimeOf& startTimeOf) {
    std::vector<ProcessIdentity> ended;
    for (Listed& listed : listed_) {
        if (listed.ended || !listed.process.startTime) continue;
        // A sandboxed process is matched by its inner PID, but it runs, and ends, under its host PID.
        if (stillRuns(listed.process, startTimeOf(listed.process.pid))) continue;
        listed.ended = true;
        ended.push_back(listed.process);
    }
    return ended;
}

std::optional<bool> TapSelection::selects(const GraphModel& graph, const NodeEntry& node,
                                          std::uint32_t captureNode) const {
    if (node.id == captureNode || node.mediaClass != "Stream/Output/Audio") return false;
    // The other half of a loopback or filter chain carries audio that an app already played.
    if (node.inLinkGroup) return false;
    if (!node.clientID) return request_.exclusive;
    const auto client = graph.clients.find(*node.clientID);
    if (client == graph.clients.end() || !client->second.infoReceived) return std::nullopt;
    if (client->second.processID() == ownProcess_) return false;
    const bool listed = std::any_of(listed_.begin(), listed_.end(), [&](const Listed& entry) {
        return !entry.ended && client->second.isProcess(entry.process);
    });
    return request_.exclusive ? !listed : listed;
}

std::vector<PlannedLink> TapSelection::linksFor(const GraphModel& graph, const NodeEntry& node,
                                                const std::vector<std::string>& captureInputs) {
    const std::vector<const PortEntry*> ports = graph.portsOf(node.id, true);
    const auto has = [](const auto& list, std::string_view channel) {
        return std::find(list.begin(), list.end(), channel) != list.end();
    };
    const std::vector<std::string>& content = node.contentChannels;
    std::vector<PlannedLink> links;
    const auto link = [&](const PortEntry& port, std::string_view input) {
        links.push_back({node.id, port.id, std::string(input)});
    };
    const auto linkByPosition = [&](const PortEntry& port) {
        if (has(captureInputs, port.channel)) {
            link(port, port.channel);
            return;
        }
        for (std::string_view input : inputsForChannel(port.channel))
            if (has(captureInputs, input)) link(port, input);
    };

    // A one-channel app is heard at its own level on both sides, as PipeWire plays one without a
    // position to a stereo sink (PipeWire 0.3.65 spa/plugins/audioconvert/channelmix-ops.c:173-193,
    // "distribute FC/MONO" at 1.0 to every port). One that names the centre (sox writes that mask
    // into a 32-bit integer WAV, and a Pulse player passes it on: measured) is matched at 1.0 on a
    // sink with a centre (:210-216) or of one channel, but with the default upmix
    // (audioconvert.c:2840-2841) a sink without a centre gets it on each side twice: at -3 dB as
    // the centre's downmix (:236-246) and again as the upmix of the sides it lacks (:418-424),
    // 0.709 for a 0.501 tone (measured). One of those sides, at the centre input's -3 dB on both,
    // is the app once.
    const bool oneChannel = content == std::vector<std::string>{"MONO"} || content == std::vector<std::string>{"FC"};
    const auto portOf = [&](std::string_view channel) -> const PortEntry* {
        const auto it =
            std::find_if(ports.begin(), ports.end(), [&](const PortEntry* p) { return p->channel == channel; });
        return it == ports.end() ? nullptr : *it;
    };
    if (content == std::vector<std::string>{"FC"} && ports.size() > 1) {
        const PortEntry* centre = portOf("FC");
        const PortEntry* left = portOf("FL");
        if (centre && has(captureInputs, "FL") && has(captureInputs, "FR")) {
            link(*centre, "FL");
            link(*centre, "FR");
            return links;
        }
        if (!centre && left && has(captureInputs, "FC")) {
            link(*left, "FC");
            return links;
        }
    }

    if (ports.size() == 1) {
        // A sink of one channel: the port carries the app's own downmix. A one-channel app is
        // copied as it is (above), so it goes to both sides at unity. Anything else is mixed down
        // at equal power (the sides at -3 dB :253-257, the surrounds and LFE below them :332,
        // :402), which the centre input's -3 dB brings back to the mean of the app's two sides
        // on a stereo sink.
        const PortEntry& port = *ports.front();
        if (oneChannel && has(captureInputs, "FL") && has(captureInputs, "FR")) {
            link(port, "FL");
            link(port, "FR");
        } else if (!oneChannel && has(captureInputs, "FC")) {
            link(port, "FC");
        } else {
            linkByPosition(port);
        }
        return links;
    }

    std::vector<std::string> portChannels;
    for (const PortEntry* port : ports) portChannels.push_back(port->channel);
    const bool sides = has(portChannels, "FL") && has(portChannels, "FR");
    const auto carriesOwnSound = [&](const std::string& channel) {
        if (content.empty()) return true;  // unknown yet: all of it
        // A one-channel app reaches a sink with sides on both of them, as it would a stereo sink.
        if (content.size() == 1) return sides ? channel == "FL" || channel == "FR" : has(content, channel);
        return has(content, channel);
    };
    for (const PortEntry* port : ports)
        if (carriesOwnSound(port->channel)) linkByPosition(*port);
    return links;
}

std::vector<std::string> TapSelection::captureLayout(const std::vector<std::string>& defaultSinkLayout) {
    std::vector<std::string> layout = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    for (const std::string& channel : defaultSinkLayout) {
        // A mono sink's one channel is what the centre input stands for; a channel without a
        // known position has no place in a fold.
        if (channel.empty() || channel == "MONO" || channel == "UNK" || layout.size() >= kMaxCaptureChannels ||
            std::find(layout.begin(), layout.end(), channel) != layout.end())
            continue;
        layout.push_back(channel);
    }
    return layout;
}

std::vector<std::string_view> TapSelection::inputsForChannel(std::string_view channel) {
    if (channel.empty()) return {};
    // The sides that the fold to stereo would give the channel, at unity here: a link cannot scale.
    // A low-frequency channel, folded at -9 dB, would be far too loud at unity: left out.
    const ChannelGains gains = foldGains(channel);
    std::vector<std::string_view> inputs;
    if (gains.left > 0.5F) inputs.emplace_back("FL");
    if (gains.right > 0.5F) inputs.emplace_back("FR");
    return inputs;
}

}  // namespace brevlo::pw

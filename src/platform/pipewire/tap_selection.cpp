#include "platform/pipewire/tap_selection.h"

#include <algorithm>
#include <utility>

#include "platform/pipewire/channel_fold.h"

namespace brevlo::pw {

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
    std::vector<std::string> portChannels;
    for (const PortEntry* port : ports) portChannels.push_back(port->channel);
    const std::vector<std::string>& content = node.contentChannels;
    const bool monoContent = content.size() == 1;
    const bool sides = has(portChannels, "FL") && has(portChannels, "FR");
    const auto carriesOwnSound = [&](const std::string& channel) {
        // Unknown content, or a single port (a mono sink's downmix of everything): all of it.
        if (content.empty() || ports.size() == 1) return true;
        if (monoContent) return sides ? channel == "FL" || channel == "FR" : has(content, channel);
        return has(content, channel);
    };

    std::vector<PlannedLink> links;
    for (const PortEntry* port : ports) {
        if (!carriesOwnSound(port->channel)) continue;
        if (has(captureInputs, port->channel)) {
            links.push_back({node.id, port->id, port->channel});
            continue;
        }
        if (captureInputs.size() == 1) {
            links.push_back({node.id, port->id, captureInputs.front()});
            continue;
        }
        for (std::string_view input : inputsForChannel(port->channel))
            if (has(captureInputs, input)) links.push_back({node.id, port->id, std::string(input)});
    }
    return links;
}

std::vector<std::string_view> TapSelection::inputsForChannel(std::string_view channel) {
    if (channel.empty()) return {};
    // The sides that the fold to stereo would give the channel, at unity here: a link cannot scale.
    const ChannelGains gains = foldGains(channel);
    std::vector<std::string_view> inputs;
    if (gains.left > 0) inputs.emplace_back("FL");
    if (gains.right > 0) inputs.emplace_back("FR");
    return inputs;
}

}  // namespace brevlo::pw

// Which app nodes a tap takes and how their channels meet the capture node's inputs. Plain values
// and pure functions of the graph, called with the connection's lock held.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipewire/graph_model.h"

namespace brevlo::pw {

// What a tap asks for, from the platform interface's tap description: its processes (by the
// identities that name their clients), whether they are the ones left out, muted, mono.
struct TapRequest {
    std::vector<ProcessIdentity> processes;
    bool exclusive = false;  // true: every process except the listed ones
    bool muted = false;
    bool mono = false;
};

// One link from an app's output port into the capture node's input of `inputChannel`.
struct PlannedLink {
    std::uint32_t outputNode = 0;
    std::uint32_t outputPort = 0;
    std::string inputChannel;  // the capture input's channel: "FL", "FR", "FC", "MONO", ...

    auto operator<=>(const PlannedLink&) const = default;
};

// A tap's request, fixed for its life, with our own PID, which is never tapped. Its router keeps
// one.
class TapSelection {
public:
    // `ownProcess` is never tapped, whatever the lists say.
    TapSelection(TapRequest request, pid_t ownProcess);

    const TapRequest& request() const { return request_; }

    // The start time of the process that holds a PID now (nothing when none does).
    using StartTimeOf = std::function<std::optional<std::uint64_t>(pid_t)>;

    // Marks the listed processes that have ended since they were named, and returns each once:
    // from then on their PID names another process, which the lists do not mean. Called before
    // every decision, so that a client of a process that took a listed PID is never matched.
    std::vector<ProcessIdentity> noteEndedProcesses(const StartTimeOf& startTimeOf = processStartTime);

    // Whether the tap takes this node: nullopt while its client's identity is still unknown.
    std::optional<bool> selects(const GraphModel& graph, const NodeEntry& node, std::uint32_t captureNode) const;

    // The links that bring this node's sound to the capture node's inputs (`captureInputs`, its
    // channels), so that after the capture's fold it reads as it would on a stereo sink. An app is
    // shaped to its sink's layout by its own adapter, which adds an upmix (centre, surrounds) to a
    // stereo app's sound on a surround sink and copies a one-channel app to every speaker: only the
    // ports that carry the app's own channels are linked, each to the input of the same position,
    // so that the fold hears every channel once. A one-channel app is heard at its own level on
    // both sides, whatever position it names. A sink of one channel carries the app's downmix,
    // which each kind of app needs brought back by its own gain (see the .cpp).
    static std::vector<PlannedLink> linksFor(const GraphModel& graph, const NodeEntry& node,
                                             const std::vector<std::string>& captureInputs);

    // The capture node's inputs, fixed for its life whatever sink the apps move to: a fold input
    // for every gain that linksFor needs (both sides at unity, the centre at -3 dB on both, the
    // surrounds at -3 dB on their side), plus any other positions of the default sink, so that
    // its ports meet an input of their own.
    static std::vector<std::string> captureLayout(const std::vector<std::string>& defaultSinkLayout);

    // Where an output channel goes when the capture node has no input of its position: the
    // stereo inputs by side, both for centred channels, none for LFE.
    static std::vector<std::string_view> inputsForChannel(std::string_view channel);

private:
    // A process of the request's list, and whether it has ended.
    struct Listed {
        ProcessIdentity process;
        bool ended = false;
    };

    TapRequest request_;
    std::vector<Listed> listed_;
    pid_t ownProcess_;
};

}  // namespace brevlo::pw

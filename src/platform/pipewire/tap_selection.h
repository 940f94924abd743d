// Which app nodes a tap takes and how their channels meet the capture node's two inputs.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipewire/graph_model.h"

namespace brevlo::pw {

struct TapSpec {
    std::vector<ProcessIdentity> processes;
    bool exclusive = false;  // true: every process except the listed ones
    bool muted = false;
    bool mono = false;
};

// One link from an app's output port into the capture node's input of `inputChannel`.
struct PlannedLink {
    std::uint32_t outputNode = 0;
    std::uint32_t outputPort = 0;
    std::string inputChannel;  // "FL" or "FR"

    auto operator<=>(const PlannedLink&) const = default;
};

class TapSelection {
public:
    // `ownProcess` is never tapped, whatever the lists say.
    TapSelection(TapSpec spec, pid_t ownProcess);

    const TapSpec& spec() const { return spec_; }

    // Whether the tap takes this node: nullopt while its client's identity is still unknown.
    std::optional<bool> selects(const GraphModel& graph, const NodeEntry& node, std::uint32_t captureNode) const;

    // The links that bring this node's output ports to the capture node's FL and FR inputs.
    static std::vector<PlannedLink> linksFor(const GraphModel& graph, const NodeEntry& node);

    // The capture inputs ("FL", "FR") that an output channel feeds. The graph side stays stereo;
    // centred channels feed both sides at unity, so a mono mixdown of (L+R)/2 keeps their level.
    static std::vector<std::string_view> inputsForChannel(std::string_view channel);

private:
    TapSpec spec_;
    pid_t ownProcess_;
};

}  // namespace brevlo::pw

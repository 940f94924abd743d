#include "platform/windows/loopback_targets.h"

#include <algorithm>
#include <map>

namespace brevlo::windows {

namespace {

std::map<pid_t, pid_t> parents(const std::vector<hw::ProcessInfo>& table) {
    std::map<pid_t, pid_t> result;
    for (const hw::ProcessInfo& process : table)
        if (process.parentPID && *process.parentPID != process.pid) result.emplace(process.pid, *process.parentPID);
    return result;
}

bool inTree(pid_t pid, pid_t ancestor, const std::map<pid_t, pid_t>& parentOf) {
    // Windows reuses PIDs, and a parent that exited leaves its children pointing at a PID that
    // may now be anyone's: a table can hold a loop, so the walk stops after as many steps as it
    // has entries.
    for (std::size_t steps = 0; steps <= parentOf.size(); ++steps) {
        if (pid == ancestor) return true;
        const auto parent = parentOf.find(pid);
        if (parent == parentOf.end()) return false;
        pid = parent->second;
    }
    return false;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

bool isInTree(pid_t pid, pid_t ancestor, const std::vector<hw::ProcessInfo>& table) {
    return inTree(pid, ancestor, parents(table));
}

std::vector<pid_t> outermostTrees(const std::vector<pid_t>& pids, const std::vector<hw::ProcessInfo>& table) {
    const std::map<pid_t, pid_t> parentOf = parents(table);
    std::vector<pid_t> result;
    for (const pid_t pid : pids) {
        // Inside a tree kept already (itself included): nothing new to hear. A loop in the table
        // makes two PIDs each other's ancestor; the first one listed stays.
        if (std::any_of(result.begin(), result.end(), [&](pid_t kept) { return inTree(pid, kept, parentOf); }))
            continue;
        std::erase_if(result, [&](pid_t kept) { return inTree(kept, pid, parentOf); });
        result.push_back(pid);
    }
    return result;
}

std::vector<pid_t> survivingTrees(pid_t ended, const std::vector<pid_t>& captured,
                                  const std::vector<hw::ProcessInfo>& table) {
    const std::map<pid_t, pid_t> parentOf = parents(table);
    std::vector<pid_t> descendants;
    for (const hw::ProcessInfo& process : table) {
        if (process.pid == ended || !inTree(process.pid, ended, parentOf)) continue;
        if (std::any_of(captured.begin(), captured.end(),
                        [&](pid_t other) { return inTree(process.pid, other, parentOf); }))
            continue;
        descendants.push_back(process.pid);
    }
    std::sort(descendants.begin(), descendants.end());
    std::vector<pid_t> result;
    for (const pid_t pid : descendants) {
        // Inside another descendant's tree: that one's client hears it. Two PIDs of a loop in the
        // table are each other's ancestor; the smaller stays.
        const bool inner = std::any_of(descendants.begin(), descendants.end(), [&](pid_t other) {
            return other != pid && inTree(pid, other, parentOf) && !(inTree(other, pid, parentOf) && pid < other);
        });
        if (!inner) result.push_back(pid);
    }
    return result;
}

std::vector<pid_t> insideTree(pid_t ancestor, const std::vector<pid_t>& pids,
                              const std::vector<hw::ProcessInfo>& table) {
    const std::map<pid_t, pid_t> parentOf = parents(table);
    std::vector<pid_t> inside;
    for (const pid_t pid : pids)
        if (pid != ancestor && inTree(pid, ancestor, parentOf)) inside.push_back(pid);
    return inside;
}

std::vector<pid_t> aboveExcluded(const std::vector<pid_t>& sessionPIDs, const std::vector<pid_t>& excluded,
                                 const std::vector<hw::ProcessInfo>& table) {
    const std::map<pid_t, pid_t> parentOf = parents(table);
    std::vector<pid_t> above;
    for (const pid_t pid : sessionPIDs) {
        if (pid <= 0 || contains(above, pid)) continue;
        if (std::any_of(excluded.begin(), excluded.end(), [&](pid_t left) { return inTree(pid, left, parentOf); }))
            continue;
        if (std::any_of(excluded.begin(), excluded.end(), [&](pid_t left) { return inTree(left, pid, parentOf); }))
            above.push_back(pid);
    }
    std::sort(above.begin(), above.end());
    return above;
}

std::vector<pid_t> includeTargetsForExclusion(const std::vector<pid_t>& sessionPIDs, const std::vector<pid_t>& excluded,
                                              pid_t ownPID, const std::vector<pid_t>& captured,
                                              const std::vector<hw::ProcessInfo>& table) {
    const std::map<pid_t, pid_t> parentOf = parents(table);
    std::vector<pid_t> sorted = sessionPIDs;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::vector<pid_t> taken = captured;
    std::vector<pid_t> result;
    const auto qualifies = [&](pid_t pid) {
        // PID 0 is the system-sounds session, which belongs to no process tree.
        if (pid <= 0 || inTree(pid, ownPID, parentOf)) return false;
        for (const pid_t left : excluded)
            if (inTree(pid, left, parentOf) || inTree(left, pid, parentOf)) return false;
        for (const pid_t other : taken)
            if (inTree(pid, other, parentOf)) return false;
        return true;
    };
    // Ancestors before their descendants, so that a session's tree swallows the sessions below it
    // whichever PID is smaller. Which sessions qualify before any is taken is worked out once: the
    // follower runs this for every session whenever one opens or ends, and tens of them are common.
    std::vector<pid_t> eligible;
    for (const pid_t pid : sorted)
        if (qualifies(pid)) eligible.push_back(pid);
    std::vector<pid_t> outermostFirst;
    for (const pid_t pid : sorted) {
        const bool hasSessionAncestor = std::any_of(eligible.begin(), eligible.end(), [&](pid_t other) {
            return other != pid && inTree(pid, other, parentOf);
        });
        if (!hasSessionAncestor) outermostFirst.push_back(pid);
    }
    for (const pid_t pid : sorted)
        if (!contains(outermostFirst, pid)) outermostFirst.push_back(pid);
    for (const pid_t pid : outermostFirst) {
        if (!qualifies(pid)) continue;
        result.push_back(pid);
        taken.push_back(pid);
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace brevlo::windows

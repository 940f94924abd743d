// Which process trees the loopback clients of one tap capture. A process-loopback client takes one
// PID and its whole tree (PROCESS_LOOPBACK_MODE, Microsoft's documentation), either included or
// excluded, so a tap that names several processes becomes a set of clients whose trees must not
// overlap: a process inside two included trees would be heard twice. Pure functions of the
// process table, main thread or the session follower's thread.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/audio_processes.h"

namespace brevlo::windows {

// Whether `pid` is `ancestor` or descends from it in `table`.
bool isInTree(pid_t pid, pid_t ancestor, const std::vector<hw::ProcessInfo>& table);

// The listed PIDs without those whose ancestor (or an earlier copy of themselves) is listed too:
// one include client each captures every listed tree exactly once. In the order given, an
// ancestor taking the place of a descendant listed before it.
std::vector<pid_t> outermostTrees(const std::vector<pid_t>& pids, const std::vector<hw::ProcessInfo>& table);

// What is left of `ended`'s tree once `ended` itself has gone: its living descendants that no
// other captured tree holds, outermost only, ascending. A child keeps its dead parent's PID in
// the table (PROCESSENTRY32's th32ParentProcessID is not updated), which is how it is found.
std::vector<pid_t> survivingTrees(pid_t ended, const std::vector<pid_t>& captured,
                                  const std::vector<hw::ProcessInfo>& table);

// Those of `pids` that lie inside `ancestor`'s tree, `ancestor` itself apart, in the order given.
std::vector<pid_t> insideTree(pid_t ancestor, const std::vector<pid_t>& pids,
                              const std::vector<hw::ProcessInfo>& table);

// Of the sessions' processes, those outside every excluded tree whose own tree holds an excluded
// process: no client can hear them without it (one client hears a whole tree). Ascending, once.
std::vector<pid_t> aboveExcluded(const std::vector<pid_t>& sessionPIDs, const std::vector<pid_t>& excluded,
                                 const std::vector<hw::ProcessInfo>& table);

// When more than one tree is left out, no single client can leave them out: every other process
// that has an audio session gets an include client. A session's process qualifies when it lies
// outside every excluded tree and outside Brevlo's own, when no excluded process lies inside its
// tree (its client would hear that one), and when no process already captured (`captured`, or
// an earlier qualifying one) holds it in its tree. Ascending PIDs, as the sessions list them.
std::vector<pid_t> includeTargetsForExclusion(const std::vector<pid_t>& sessionPIDs, const std::vector<pid_t>& excluded,
                                              pid_t ownPID, const std::vector<pid_t>& captured,
                                              const std::vector<hw::ProcessInfo>& table);

}  // namespace brevlo::windows

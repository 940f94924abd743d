// libpipewire's own log, and that of the plugins it loads, as Brevlo's log lines: left to
// itself the library writes plain text to standard error, which breaks every reader of the
// JSON lines there.
#pragma once

#include <cstdint>

struct pw_context;

namespace brevlo::pw {

// Before pw_init(), which then keeps this sink instead of making its own and leaves
// PIPEWIRE_DEBUG to it: a level ("3", "W") sets the library's level, "<glob>:<level>" patterns
// set the level of matching topics, and the chatty connection topics ("conn.*") stay off unless
// a pattern names them. Errors become "error" lines, everything else "debug" lines, each with
// the topic, the level and the library's message.
void installLogSink();

// The data loop's thread is real-time: from now on whatever the library logs there is counted
// and dropped, since writing a line would take the logger's lock on the audio path.
void markRealTimeThread(pw_context* context);

// Lines dropped on the real-time thread so far.
std::uint64_t realTimeLinesDropped();

}  // namespace brevlo::pw

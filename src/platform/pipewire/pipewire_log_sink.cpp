/*
 * Sends libpipewire's log lines to the application's logger. installLogSink registers a
 * process-wide method table and reads PIPEWIRE_DEBUG, and it has to run before pw_init. Each
 * logging entry point ends in writeLine, which formats the text and picks the severity, while
 * topicInit gives a topic its own level from the patterns read earlier. Threads marked through
 * markRealTimeThread only have their lines counted, because formatting and logging could hold up
 * the audio.
 */
#include "platform/pipewire/pipewire_log_sink.h"

#include <fnmatch.h>
#include <pipewire/pipewire.h>
#include <spa/support/log.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/brevlo_logger.h"

namespace brevlo::pw {

namespace {

// One "<glob>:<level>" of PIPEWIRE_DEBUG.
struct TopicPattern {
    std::string glob;
    spa_log_level level;
};

// The one process-wide sink that the library keeps after pw_init: set up on the main thread before
// it, then called on whichever thread the library logs from.
struct Sink {
    spa_log log{};
    std::vector<TopicPattern> patterns;  // written before pw_init, only read afterwards
};

Sink sink;
// Each thread has its own copy, so writeLine can test it without a lock, and only the thread
// itself can set it.
thread_local bool onRealTimeThread = false;
std::atomic<std::uint64_t> droppedOnRealTimeThread{0};

// Takes one of the letters or a number up to SPA_LOG_LEVEL_TRACE: "D" and "4" both mean debug. A
// single digit falls out of the switch to the number parser. "4x" is refused because the parser
// stops before the end, and an empty text because it holds no number.
std::optional<spa_log_level> parseLevel(std::string_view text) {
    if (text.size() == 1) {
        switch (text[0]) {
            case 'X': return SPA_LOG_LEVEL_NONE;
            case 'E': return SPA_LOG_LEVEL_ERROR;
            case 'W': return SPA_LOG_LEVEL_WARN;
            case 'I': return SPA_LOG_LEVEL_INFO;
            case 'D': return SPA_LOG_LEVEL_DEBUG;
            case 'T': return SPA_LOG_LEVEL_TRACE;
            default: break;
        }
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > SPA_LOG_LEVEL_TRACE) return std::nullopt;
    return static_cast<spa_log_level>(value);
}

// PIPEWIRE_DEBUG as libpipewire reads it: "[<glob>:]<level>,...".
void readDebugVariable() {
    sink.patterns.clear();
    const char* variable = std::getenv("PIPEWIRE_DEBUG");
    if (variable == nullptr || *variable == '\0') return;
    // Placed first so that the variable can override it: in topicInit a later match wins.
    sink.patterns.push_back({"conn.*", SPA_LOG_LEVEL_NONE});
    std::string_view rest(variable);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view token = rest.substr(0, comma);
        // Removes the token together with its comma. "3,mod.*:4" first sets the general level to
        // info, then adds a debug pattern for "mod.*". A token whose level cannot be parsed is
        // skipped and the rest still counts.
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (token.empty()) continue;
        const std::size_t colon = token.find(':');
        if (colon == std::string_view::npos) {
            if (const auto level = parseLevel(token)) pw_log_set_level(*level);
        } else if (const auto level = parseLevel(token.substr(colon + 1))) {
            sink.patterns.push_back({std::string(token.substr(0, colon)), *level});
        }
    }
}

const char* levelText(spa_log_level level) {
    switch (level) {
        case SPA_LOG_LEVEL_NONE: return "none";
        case SPA_LOG_LEVEL_ERROR: return "error";
        case SPA_LOG_LEVEL_WARN: return "warn";
        case SPA_LOG_LEVEL_INFO: return "info";
        case SPA_LOG_LEVEL_DEBUG: return "debug";
        case SPA_LOG_LEVEL_TRACE: return "trace";
    }
    return "unknown";
}

std::string format(const char* fmt, va_list args) {
    va_list measure;
    // The arguments are walked twice, once to measure and once to write, and a va_list cannot be
    // reused after the first pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    // Covers an empty text as well as a formatting error, which is negative.
    if (length <= 0) return {};
    // One extra character for the terminator that vsnprintf writes; the resize cuts it off again.
    // "abc" measures 3, is written into 4 and ends as 3.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void writeLine(spa_log_level level, const spa_log_topic* topic, const char* fmt, va_list args) {
    // Comes before any formatting, which allocates memory. The count orders no other data, so
    // relaxed access is enough.
    if (onRealTimeThread) {
        droppedOnRealTimeThread.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // An exception must not leave this function, since its callers are C code that cannot unwind.
    try {
        const LogContext context{{"topic", topic != nullptr && topic->topic != nullptr ? topic->topic : "default"},
                                 {"level", levelText(level)},
                                 {"message", format(fmt, args)}};
        // Just the library's errors become errors here. Warnings and everything below go out as
        // debug lines, with the original severity kept in the "level" field.
        if (level == SPA_LOG_LEVEL_ERROR)
            log()->error("PipeWire logged an error", context);
        else if (level == SPA_LOG_LEVEL_WARN)
            log()->debug("PipeWire logged a warning", context);
        else
            log()->debug("PipeWire logged a message", context);
    } catch (...) {
        // Out of memory while logging for a C library: the line is lost, the library goes on.
    }
}

// The other entry points all end up here. The source position is dropped, and those that have no
// topic pass null, which writeLine shows as "default".
void logtv(void*, spa_log_level level, const spa_log_topic* topic, const char*, int, const char*, const char* fmt,
           va_list args) {
    writeLine(level, topic, fmt, args);
}

void logt(void* object, spa_log_level level, const spa_log_topic* topic, const char* file, int line, const char* func,
          const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logtv(object, level, topic, file, line, func, fmt, args);
    va_end(args);
}

void logv(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt,
          va_list args) {
    logtv(object, level, nullptr, file, line, func, fmt, args);
}

void logPlain(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logtv(object, level, nullptr, file, line, func, fmt, args);
    va_end(args);
}

void topicInit(void*, spa_log_topic* topic) {
    // The last matching pattern wins, as in the library's own logger.
    for (const TopicPattern& pattern : sink.patterns) {
        if (::fnmatch(pattern.glob.c_str(), topic->topic, 0) != 0) continue;
        topic->level = pattern.level;
        // Without this flag the library would go by its general level and ignore the one set here.
        // With "*:2,mod.*:4" the topic "mod.client" matches both and ends at 4.
        topic->has_custom_level = true;
    }
}

const spa_log_methods kMethods = {.version = SPA_VERSION_LOG_METHODS,
                                  .log = logPlain,
                                  .logv = logv,
                                  .logt = logt,
                                  .logtv = logtv,
                                  .topic_init = topicInit};

int markThread(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
    onRealTimeThread = true;
    return 0;
}

}  // namespace

void installLogSink() {
    sink.log.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &kMethods, &sink);
    // The library keeps this pointer, so the sink has static storage and outlives each connection.
    pw_log_set(&sink.log);
    readDebugVariable();
}

void markRealTimeThread(pw_context* context) {
    pw_data_loop* dataLoop = pw_context_get_data_loop(context);
    if (dataLoop == nullptr) return;
    // Runs markThread on the data loop's own thread, the only one that can set its thread_local
    // flag. The `true` makes the call wait until that is done.
    pw_loop_invoke(pw_data_loop_get_loop(dataLoop), markThread, 0, nullptr, 0, true, nullptr);
}

std::uint64_t realTimeLinesDropped() { return droppedOnRealTimeThread.load(std::memory_order_relaxed); }

}  // namespace brevlo::pw

/*
 * Runs the log sink inside the real PipeWire library and compares what arrives at the project's
 * logger. A Library object holds the library open for one level setting and closes it again, so
 * the cases do not share levels. The first test sends the same messages under several settings;
 * the second logs from the context's data loop, where a line may only raise a counter. In both,
 * the ScopedLogger is declared before the Library and so outlives it, shutdown included.
 */
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pipewire/pipewire_log_sink.h"
#include "support/capturing_logger.h"

namespace brevlo::pw {
namespace {

// The library set up as the PipeWire layer does it: the sink first, then pw_init.
class Library {
public:
    // The variable has to be set before pw_init, which reads it; set later, it would leave the
    // case running at other levels.
    explicit Library(const char* debug) {
        ::setenv("PIPEWIRE_DEBUG", debug, 1);
        installLogSink();
        pw_init(nullptr, nullptr);
    }
    ~Library() {
        // The log level is global to the process, not part of this object, so it is lowered here.
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
        pw_deinit();
        ::unsetenv("PIPEWIRE_DEBUG");
    }
    // A copy would call pw_deinit a second time for a single pw_init.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// Flattens each entry to "type message [topic level text]", so that one comparison covers a whole
// case, the order of its lines included. A missing field shows up as a gap instead of stopping the
// test.
std::vector<std::string> described(const std::vector<test::LogEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& e : entries)
        lines.push_back(std::string(messageTypeText(e.type)) + " " + e.message + " [" + e.value("topic").value_or("") +
                        " " + e.value("level").value_or("") + " " + e.value("message").value_or("") + "]");
    return lines;
}

TEST(PipeWireLogSink, PipewireDebugChoosesWhatBecomesALine) {
    const struct {
        const char* debug;
        std::vector<std::string> lines;
    } cases[] = {
        {"W",
         {"error PipeWire logged an error [test.brevlo error failed: 42]",
          "debug PipeWire logged a warning [test.brevlo warn careful]",
          "error PipeWire logged an error [test.other error other failed]"}},
        {"3",
         {"error PipeWire logged an error [test.brevlo error failed: 42]",
          "debug PipeWire logged a warning [test.brevlo warn careful]",
          "debug PipeWire logged a message [test.brevlo info told]",
          "error PipeWire logged an error [test.other error other failed]"}},
        // A pattern raises one topic only; the connection's topics stay off unless named.
        {"E,test.brevlo:T",
         {"error PipeWire logged an error [test.brevlo error failed: 42]",
          "debug PipeWire logged a warning [test.brevlo warn careful]",
          "debug PipeWire logged a message [test.brevlo info told]",
          "debug PipeWire logged a message [test.brevlo trace traced]",
          "error PipeWire logged an error [test.other error other failed]"}},
        {"D",
         {"error PipeWire logged an error [test.brevlo error failed: 42]",
          "debug PipeWire logged a warning [test.brevlo warn careful]",
          "debug PipeWire logged a message [test.brevlo info told]",
          "error PipeWire logged an error [test.other error other failed]",
          "debug PipeWire logged a message [test.other debug other told]"}},
        {"D,conn.*:D",
         {"error PipeWire logged an error [test.brevlo error failed: 42]",
          "debug PipeWire logged a warning [test.brevlo warn careful]",
          "debug PipeWire logged a message [test.brevlo info told]",
          "error PipeWire logged an error [test.other error other failed]",
          "debug PipeWire logged a message [test.other debug other told]",
          "debug PipeWire logged a message [conn.test debug sent]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        test::ScopedLogger logger;
        const Library library(c.debug);
        // The topics are made anew for each case and initialised after pw_init, because a topic
        // takes its level from the patterns in force at that moment.
        spa_log_topic topic = SPA_LOG_TOPIC(0, "test.brevlo");
        spa_log_topic other = SPA_LOG_TOPIC(0, "test.other");
        spa_log_topic connection = SPA_LOG_TOPIC(0, "conn.test");
        PW_LOG_TOPIC_INIT(&topic);
        PW_LOG_TOPIC_INIT(&other);
        PW_LOG_TOPIC_INIT(&connection);
        logger->clear();  // what pw_init itself said

        // The same seven calls run in every case. With "W" the info, trace and debug calls fall
        // away and three lines are left; "D" lets info and debug through as well, but not trace.
        pw_logt_error(&topic, "failed: %d", 42);
        pw_logt_warn(&topic, "careful\n");  // the library's own line end is not kept
        pw_logt_info(&topic, "told");
        pw_logt_trace(&topic, "traced");
        pw_logt_error(&other, "other failed");
        pw_logt_debug(&other, "other told");
        pw_logt_debug(&connection, "sent\n%s", "");
        EXPECT_EQ(described(logger->entries()), c.lines);
    }
}

// Has the signature pw_loop_invoke asks for, and runs on the thread that drives the loop.
int logFromDataThread(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
    pw_log_error("from the data thread");
    return 0;
}

TEST(PipeWireLogSink, TheRealTimeThreadIsCountedNeverWritten) {
    test::ScopedLogger logger;
    const Library library("E");
    pw_loop* loop = pw_loop_new(nullptr);
    ASSERT_NE(loop, nullptr);
    pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    ASSERT_NE(context, nullptr);
    // Comes before the invoke below, whose line must already be counted instead of written.
    markRealTimeThread(context);

    // The counter is not tied to this test, so only its growth is checked.
    const std::uint64_t before = realTimeLinesDropped();
    logger->clear();
    // The argument true makes the call block until the callback has run; without it the checks
    // below could come too early.
    pw_loop_invoke(pw_data_loop_get_loop(pw_context_get_data_loop(context)), logFromDataThread, 0, nullptr, 0, true,
                   nullptr);
    EXPECT_TRUE(logger->entries().empty());
    EXPECT_EQ(realTimeLinesDropped(), before + 1);
    // The same call from this thread still gives a line, which shows that the thread decides and
    // not the level.
    pw_log_error("from the main thread");
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"PipeWire logged an error"});

    // The context uses the loop, so it goes first.
    pw_context_destroy(context);
    pw_loop_destroy(loop);
}

}  // namespace
}  // namespace brevlo::pw

/*
 * Gathers one listing of audio processes and renders it as a table or as JSON lines. describeRows
 * joins the audio entries with what the directory knows of each process and its parent; both
 * formatters work on those rows alone and return text instead of printing it. A value that could
 * not be found shows as a dash in the table, and as an empty string or, for the parent's PID, null
 * in JSON.
 */
#include "ps/brevlo_ps.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>

namespace brevlo::ps {

namespace {

constexpr const char* kDiscussion =
    "Lists the processes that have audio output streams now, one line per process ID: the PID to\n"
    "give brevlo --include-processes or --exclude-processes, the process's name, the name the\n"
    "audio system knows it by, its parent, whether audio is flowing now and how many streams it\n"
    "has open. Apps often play from a helper process: look for the child of the app you mean.\n"
    "\n"
    "Examples:\n"
    "  brevlo-ps                           # A table of the processes that play\n"
    "  brevlo-ps --json                    # One JSON object per process and line";

std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

SimpleArgumentParser makeArgumentParser() {
    SimpleArgumentParser parser("brevlo-ps", "List the processes that play audio", kDiscussion);
    parser.addFlag("json", std::nullopt, "One JSON object per line instead of a table");
    return parser;
}

// Gives one row per entry, in the order received. A process may end between the listing and the
// lookup here; its row stays, with the PID and audio fields filled and the rest empty.
std::vector<AudioProcessRow> describeRows(const std::vector<hw::AudioProcess>& processes,
                                          hw::AudioProcessDirectory& directory) {
    std::vector<AudioProcessRow> rows;
    rows.reserve(processes.size());
    for (const hw::AudioProcess& process : processes) {
        AudioProcessRow row;
        row.pid = process.pid;
        row.applicationName = process.applicationName;
        row.running = process.isRunningOutput;
        row.streams = process.streamCount;
        // On Windows each describeProcess call reads the whole process table, so a row costs up to
        // two snapshots, and the two may differ.
        if (const std::optional<hw::ProcessInfo> info = directory.describeProcess(process.pid)) {
            row.name = info->name;
            row.executable = info->executable;
            row.parentPID = info->parentPID;
            // A parent that has ended leaves its PID in the row without a name.
            if (info->parentPID && *info->parentPID > 0)
                if (const std::optional<hw::ProcessInfo> parent = directory.describeProcess(*info->parentPID))
                    row.parentName = parent->name;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string formatTable(const std::vector<AudioProcessRow>& rows) {
    using Line = std::array<std::string, 8>;
    // The headings go in as the first line, so the widths below allow for them, and an empty
    // listing still prints them.
    std::vector<Line> lines{{"PID", "NAME", "APPLICATION", "PPID", "PARENT", "PLAYING", "STREAMS", "EXECUTABLE"}};
    for (const AudioProcessRow& row : rows)
        lines.push_back({std::to_string(row.pid), orDash(row.name), orDash(row.applicationName),
                         row.parentPID ? std::to_string(*row.parentPID) : "-", orDash(row.parentName),
                         row.running ? "yes" : "no", std::to_string(row.streams), orDash(row.executable)});
    std::array<std::size_t, 8> widths{};
    for (const Line& line : lines)
        for (std::size_t column = 0; column < widths.size(); ++column)
            widths[column] = std::max(widths[column], line[column].size());
    std::string text;
    for (const Line& line : lines) {
        std::string out;
        for (std::size_t column = 0; column < widths.size(); ++column) {
            // Two spaces separate the columns: with 12345 as the longest PID the width is 5, so
            // the heading PID is followed by 5 - 3 + 2 = 4 spaces.
            out += line[column];
            // The last column is not padded, so no line ends in spaces.
            if (column + 1 < widths.size()) out.append(widths[column] - line[column].size() + 2, ' ');
        }
        text += out + "\n";
    }
    return text;
}

std::string formatJSONLines(const std::vector<AudioProcessRow>& rows) {
    std::string text;
    for (const AudioProcessRow& row : rows) {
        // ordered_json keeps the keys in the order written here, where plain json would sort them.
        // Both arms of the parent_pid choice are wrapped so that they share a type.
        const nlohmann::ordered_json line = {
            {"pid", row.pid},
            {"name", row.name},
            {"executable", row.executable},
            {"application_name", row.applicationName},
            {"parent_pid", row.parentPID ? nlohmann::ordered_json(*row.parentPID) : nlohmann::ordered_json(nullptr)},
            {"parent_name", row.parentName},
            {"running", row.running},
            {"streams", row.streams},
        };
        // A name is whatever the process set; invalid UTF-8 must not end the listing.
        text += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    return text;
}

}  // namespace brevlo::ps

/*
 * Turns the scenario text into a Scenario, or throws ScenarioError at the first pair it cannot
 * read. Scenario::parse cuts the text at commas, each pair at its first equals sign and the value
 * at colons, then passes the fields to small converters that check syntax and range together. The
 * converters also take the whole pair and the expected form, so that refuse can quote both.
 */
#include "support/wasapi_model/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace brevlo::wasapi_model {

namespace {

// Keeps empty parts: "a,,b" gives three, and a trailing comma gives an empty last one, which parse
// refuses for want of an equals sign.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

[[noreturn]] void refuse(const std::string& pair, const std::string& expected) {
    throw ScenarioError("BREVLO_WASAPI_MODEL: cannot read '" + pair + "'; expected " + expected);
}

double number(const std::string& pair, const std::string& expected, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so *end catches "440Hz". Empty text needs
    // its own test because end then already points at the terminator; isfinite turns away "inf"
    // and "nan", which strtod accepts.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) refuse(pair, expected);
    return value;
}

int pid(const std::string& pair, const std::string& expected, const std::string& text) {
    const double value = number(pair, expected, text);
    if (value < 1 || value > 4294967295.0 || value != std::floor(value)) refuse(pair, expected);
    // Windows PIDs are 32-bit unsigned, so one above INT32_MAX wraps to a negative int: 4294967295
    // becomes -1. Going through uint32_t keeps the bits, and a cast back to DWORD restores the
    // PID.
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

double seconds(const std::string& pair, const std::string& expected, const std::string& text) {
    const double value = number(pair, expected, text);
    if (value < 0) refuse(pair, expected);
    return value;
}

std::int32_t hresult(const std::string& pair, const std::string& expected, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // A bare "0x" is not taken as hex; the decimal branch then stops at the x and the pair is
    // refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long value =
        hex ? static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16)) : std::strtoll(text.c_str(), &end, 10);
    // The range spans signed and unsigned spellings of one status: 0x80070002 and -2147024894 both
    // end as the same int32_t.
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > UINT32_MAX) refuse(pair, expected);
    const auto status = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    // A success cannot stand for a failed activation.
    if (status >= 0) refuse(pair, expected + " (a failure: its top bit set)");
    return status;
}

}  // namespace

Scenario Scenario::parse(const std::string& text) {
    Scenario scenario;
    // split would return one empty part here, which the loop would refuse; no text means the
    // defaults.
    if (text.empty()) return scenario;
    for (const std::string& pair : split(text, ',')) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos) refuse(pair, "key=value");
        const std::string key = pair.substr(0, eq);
        const std::string value = pair.substr(eq + 1);
        const std::vector<std::string> fields = split(value, ':');
        if (key == "proc") {
            const std::string form = "proc=PID:HZ:AMPLITUDE[:EXIT_AFTER_S[:START_AFTER_S]]";
            if (fields.size() < 3 || fields.size() > 5) refuse(pair, form);
            ScriptedProcess process;
            process.pid = pid(pair, form, fields[0]);
            process.frequency = number(pair, form, fields[1]);
            process.amplitude = number(pair, form, fields[2]);
            if (process.frequency <= 0 || process.amplitude < 0 || process.amplitude > 1) refuse(pair, form);
            if (fields.size() > 3) {
                process.exitAfter = number(pair, form, fields[3]);
                // Only -1 means never, so that another negative time is refused as a typo.
                if (process.exitAfter < 0 && process.exitAfter != -1) refuse(pair, form + " (EXIT_AFTER_S -1: never)");
            }
            if (fields.size() > 4) process.startAfter = seconds(pair, form, fields[4]);
            // State::process returns the first match for a PID, so a second entry would be partly
            // ignored.
            for (const ScriptedProcess& other : scenario.processes)
                if (other.pid == process.pid) refuse(pair, form + " once per PID");
            scenario.processes.push_back(process);
        } else if (key == "parent") {
            const std::string form = "parent=CHILD:PARENT";
            if (fields.size() != 2) refuse(pair, form);
            const ParentLink link{pid(pair, form, fields[0]), pid(pair, form, fields[1])};
            if (link.child == link.parent) refuse(pair, form + " with two PIDs");
            // State::inTree follows one link per child. Longer cycles are not refused here; inTree
            // bounds its steps instead.
            for (const ParentLink& other : scenario.parents)
                if (other.child == link.child) refuse(pair, form + " once per CHILD");
            scenario.parents.push_back(link);
        } else if (key == "build") {
            const double build = number(pair, "build=N", value);
            // Checked as a double first, so the cast below neither truncates a fraction nor
            // overflows.
            if (build < 1 || build > 1e6 || build != std::floor(build)) refuse(pair, "build=N");
            scenario.build = static_cast<std::uint32_t>(build);
        } else if (key == "silence") {
            if (value == "packets") {
                scenario.silence = SilenceScript::packets;
            } else if (value == "none") {
                scenario.silence = SilenceScript::none;
            } else {
                refuse(pair, "silence=packets|none");
            }
        } else if (key == "gap") {
            const std::string form = "gap=S:SECONDS";
            if (fields.size() != 2) refuse(pair, form);
            scenario.gaps.push_back({seconds(pair, form, fields[0]), seconds(pair, form, fields[1])});
        } else if (key == "discontinuity") {
            scenario.discontinuities.push_back(seconds(pair, "discontinuity=S", value));
        } else if (key == "device_change") {
            // Times may come in any order, since State::run sorts a copy before stepping through
            // them.
            scenario.deviceChanges.push_back(seconds(pair, "device_change=S", value));
        } else if (key == "activate_fail") {
            // A repeated activate_fail overwrites the earlier one, as build and silence do, while
            // the list keys accumulate.
            scenario.activateFailure = hresult(pair, "activate_fail=HRESULT", value);
        } else if (key == "session_start") {
            const std::string form = "session_start=PID:S";
            if (fields.size() != 2) refuse(pair, form);
            scenario.sessionStarts.push_back({pid(pair, form, fields[0]), seconds(pair, form, fields[1])});
        } else if (key == "second_endpoint") {
            scenario.secondEndpoint.push_back(pid(pair, "second_endpoint=PID", value));
        } else {
            refuse(pair,
                   "one of proc, parent, build, silence, gap, discontinuity, device_change, activate_fail, "
                   "session_start, second_endpoint");
        }
    }
    return scenario;
}

}  // namespace brevlo::wasapi_model

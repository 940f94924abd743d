/*
 * Turns the scenario text into a Scenario value in one pass: the text is cut at commas, each piece
 * at its first equals sign, and the key picks the field to set. Small helpers convert the values,
 * and text they or the key branches reject ends in breach, which does not return, so no
 * half-parsed Scenario reaches the caller. Keys may come in any order. A repeated key overwrites
 * the earlier value, except for proc and fail, which add an entry each time. A key that is absent
 * leaves the default of the Scenario type in place.
 */
#include "support/coreaudio_model/scenario.h"

#include <cstdlib>
#include <string_view>

#include "support/coreaudio_model/model.h"

namespace brevlo::coreaudio_model {

namespace {

// Keeps empty parts in the middle but yields none after a trailing separator: "a,,b" gives "a", ""
// and "b", while "a,b," gives just "a" and "b". Empty text gives no parts at all, so callers check
// the size before they index.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// Accepts what strtod accepts, such as "440", "-1" or "1e3", provided it uses up the whole text.
// No range is checked here; a key with limits has to test the result itself.
double number(const std::string& key, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Empty text needs its own test: strtod then stops at the terminator, which would look like a
    // complete parse with the value 0.
    if (text.empty() || *end != '\0') breach("scenario: bad number '" + text + "' for " + key);
    return value;
}

// Reads a status either as a four-character code or as a decimal number. Four characters that
// start with neither a digit nor a minus sign are packed with the first one in the top byte, so
// "what" becomes 0x77686174. Text such as "-50" or "1234" goes through number instead.
std::int32_t status(const std::string& text) {
    if (text.size() == 4 && !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
        std::uint32_t code = 0;
        // The cast to unsigned char stops a character above 0x7F from being sign-extended over the
        // bytes already packed.
        for (const char c : text) code = (code << 8) | static_cast<unsigned char>(c);
        return static_cast<std::int32_t>(code);
    }
    return static_cast<std::int32_t>(number("fail", text));
}

bool flag(const std::string& key, const std::string& text) {
    if (text != "0" && text != "1") breach("scenario: " + key + "=0|1");
    return text == "1";
}

}  // namespace

Scenario Scenario::parse(const std::string& text) {
    Scenario scenario;
    for (const std::string& pair : split(text, ',')) {
        // Skipping empty pieces makes a doubled comma harmless, and empty text yields a Scenario
        // of defaults.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (eq == std::string::npos) breach("scenario: '" + pair + "' is no key=value");
        const std::string key = pair.substr(0, eq);
        const std::string value = pair.substr(eq + 1);
        if (key == "proc") {
            const auto fields = split(value, ':');
            // The optional fields are positional, so a start time can only be given together with
            // an exit time: "1:440:0.5::2" fails on its empty fourth field.
            if (fields.size() < 3 || fields.size() > 5)
                breach("scenario: proc=PID:HZ:AMPLITUDE[:EXIT_AFTER_S[:START_AFTER_S]]");
            ScriptedProcess process;
            process.pid = static_cast<int>(number(key, fields[0]));
            process.frequency = number(key, fields[1]);
            process.amplitude = number(key, fields[2]);
            if (fields.size() >= 4) process.exitAfter = number(key, fields[3]);
            if (fields.size() == 5) process.startAfter = number(key, fields[4]);
            scenario.processes.push_back(process);
        } else if (key == "tap_rate") {
            scenario.tapRate = number(key, value);
        } else if (key == "deliver_rate") {
            scenario.deliverRate = number(key, value);
        } else if (key == "nsrt_rate") {
            scenario.nsrtRate = number(key, value);
        } else if (key == "deliver_change") {
            const auto fields = split(value, ':');
            if (fields.size() != 2) breach("scenario: deliver_change=SECONDS:HZ");
            scenario.deliverChangeAfter = number(key, fields[0]);
            scenario.deliverChangeRate = number(key, fields[1]);
        } else if (key == "sfmt_ready_after") {
            scenario.sfmtReadyAfter = number(key, value);
        } else if (key == "permission") {
            if (value == "granted") {
                scenario.permission = PermissionScript::granted;
            } else if (value == "refused") {
                scenario.permission = PermissionScript::refused;
            } else if (value == "undetermined") {
                scenario.permission = PermissionScript::undetermined;
            } else if (value == "refused_at_set") {
                scenario.permission = PermissionScript::refusedAtSet;
            } else if (value == "zeros") {
                scenario.permission = PermissionScript::zeros;
            } else {
                breach("scenario: permission=granted|refused|undetermined|refused_at_set|zeros");
            }
        } else if (key == "prompt_timeout") {
            scenario.promptTimeout = number(key, value);
        } else if (key == "output_switch") {
            const auto fields = split(value, ':');
            // All three fields are required; the mode has no fallback when it is left out.
            if (fields.size() != 3) breach("scenario: output_switch=SECONDS:HZ:zeros|stall|mono");
            scenario.outputSwitchAfter = number(key, fields[0]);
            scenario.outputSwitchRate = number(key, fields[1]);
            if (fields[2] == "zeros") {
                scenario.outputSwitchMode = SwitchMode::zeros;
            } else if (fields[2] == "stall") {
                scenario.outputSwitchMode = SwitchMode::stall;
            } else if (fields[2] == "mono") {
                scenario.outputSwitchMode = SwitchMode::mono;
            } else {
                breach("scenario: output_switch=SECONDS:HZ:zeros|stall|mono");
            }
        } else if (key == "no_io") {
            scenario.noIO = flag(key, value);
        } else if (key == "tap_list_notify") {
            scenario.tapListNotify = flag(key, value);
        } else if (key == "tfmt_ready_after") {
            scenario.tfmtReadyAfter = number(key, value);
        } else if (key == "private_listed") {
            scenario.privateListed = flag(key, value);
        } else if (key == "tap_in_use_destroy") {
            if (value == "notify") {
                scenario.tapInUseDestroy = TapInUseDestroy::notify;
            } else if (value == "nope") {
                scenario.tapInUseDestroy = TapInUseDestroy::nope;
            } else {
                breach("scenario: tap_in_use_destroy=notify|nope");
            }
        } else if (key == "strict_aggregate") {
            scenario.strictAggregate = flag(key, value);
        } else if (key == "create_tap_result") {
            if (value != "unknown") breach("scenario: create_tap_result=unknown");
            scenario.createTapUnknown = true;
        } else if (key == "null_buffers") {
            const auto fields = split(value, ':');
            if (fields.size() != 2 || fields[0] != "every") breach("scenario: null_buffers=every:N");
            scenario.nullBuffersEvery = static_cast<int>(number(key, fields[1]));
            // The check comes after the conversion to int, which drops the fraction: 2.9 is taken
            // as 2, while 0.5 becomes 0 and is refused.
            if (scenario.nullBuffersEvery < 1) breach("scenario: null_buffers=every:N with N >= 1");
        } else if (key == "prompt") {
            scenario.promptSeconds = number(key, value);
        } else if (key == "fail") {
            // The value has the form CALL[@N][:STATUS]. For "Foo@2:-50" the first step takes -50
            // as the status and leaves "Foo@2"; the second takes 2 as nth and leaves "Foo".
            InjectedFailure failure;
            std::string call = value;
            // The status used when the value has no colon part.
            failure.status = status("what");
            // The status has to be cut off before the "@" is handled, or number would be given
            // "2:-50" and reject it.
            if (const auto colon = call.find(':'); colon != std::string::npos) {
                failure.status = status(call.substr(colon + 1));
                call.resize(colon);
            }
            // Without an "@" part, nth keeps the default of InjectedFailure.
            if (const auto at = call.find('@'); at != std::string::npos) {
                failure.nth = static_cast<int>(number(key, call.substr(at + 1)));
                call.resize(at);
            }
            failure.call = call;
            scenario.failures.push_back(failure);
        } else if (key == "die_after") {
            scenario.dieAfter = number(key, value);
        } else if (key == "restart_after") {
            scenario.restartAfter = number(key, value);
        } else if (key == "rate_change") {
            const auto fields = split(value, ':');
            if (fields.size() != 2) breach("scenario: rate_change=SECONDS:HZ");
            scenario.rateChangeAfter = number(key, fields[0]);
            scenario.newRate = number(key, fields[1]);
        } else if (key == "in_flight_listener") {
            if (value == "during") {
                scenario.inFlightListener = InFlight::duringRemoval;
            } else if (value == "after") {
                scenario.inFlightListener = InFlight::afterRemoval;
            } else {
                breach("scenario: in_flight_listener=during|after");
            }
        } else {
            // An unknown key aborts, so a misspelt one cannot quietly run the default scenario.
            breach("scenario: unknown key '" + key + "'");
        }
    }
    return scenario;
}

}  // namespace brevlo::coreaudio_model

#include "support/coreaudio_model/scenario.h"

#include <cstdlib>
#include <string_view>

#include "support/coreaudio_model/model.h"

namespace brevlo::coreaudio_model {

namespace {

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

double number(const std::string& key, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') breach("scenario: bad number '" + text + "' for " + key);
    return value;
}

std::int32_t status(const std::string& text) {
    if (text.size() == 4 && !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
        std::uint32_t code = 0;
        for (const char c : text) code = (code << 8) | static_cast<unsigned char>(c);
        return static_cast<std::int32_t>(code);
    }
    return static_cast<std::int32_t>(number("fail", text));
}

}  // namespace

Scenario Scenario::parse(const std::string& text) {
    Scenario scenario;
    for (const std::string& pair : split(text, ',')) {
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (eq == std::string::npos) breach("scenario: '" + pair + "' is no key=value");
        const std::string key = pair.substr(0, eq);
        const std::string value = pair.substr(eq + 1);
        if (key == "proc") {
            const auto fields = split(value, ':');
            if (fields.size() < 3 || fields.size() > 4) breach("scenario: proc=PID:HZ:AMPLITUDE[:EXIT_AFTER]");
            ScriptedProcess process;
            process.pid = static_cast<int>(number(key, fields[0]));
            process.frequency = number(key, fields[1]);
            process.amplitude = number(key, fields[2]);
            if (fields.size() == 4) process.exitAfter = number(key, fields[3]);
            scenario.processes.push_back(process);
        } else if (key == "tap_rate") {
            scenario.tapRate = number(key, value);
        } else if (key == "deliver_rate") {
            scenario.deliverRate = number(key, value);
        } else if (key == "permission") {
            if (value != "granted" && value != "refused") breach("scenario: permission=granted|refused");
            scenario.permissionGranted = value == "granted";
        } else if (key == "prompt") {
            scenario.promptSeconds = number(key, value);
        } else if (key == "fail") {
            InjectedFailure failure;
            std::string call = value;
            failure.status = status("what");
            if (const auto colon = call.find(':'); colon != std::string::npos) {
                failure.status = status(call.substr(colon + 1));
                call.resize(colon);
            }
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
            breach("scenario: unknown key '" + key + "'");
        }
    }
    return scenario;
}

}  // namespace brevlo::coreaudio_model

// The recorder's command line: "--sample-rate", "--chunk-ms" and
// "--echo-cancel".
#include "event-protocol/flags.h"
#include "recorder/recorder.h"

#include <array>
#include <cmath>

namespace velko::recorder {

std::optional<std::string> readRecorderFlags(Recorder& state) {
    const std::array<events::FlagSpec, 3> flags{{
        {"--sample-rate", kSampleRateMessage,
         [&state](const std::string& value) {
             auto rate = events::parseCDouble(value);
             // An infinite rate passes "greater than zero" but names no
             // rate a device could run at; refuse it with the rest.
             if (!rate || !(*rate > 0.0) || !std::isfinite(*rate)) return false;
             state.requestedRate = *rate;
             return true;
         }},
        {"--chunk-ms", kChunkMsMessage,
         [&state](const std::string& value) {
             auto ms = events::parseDecimalInt64(value);
             if (!ms || *ms < 10 || *ms > 5000) return false;
             state.chunkMs = *ms;
             return true;
         }},
        {"--echo-cancel", kEchoCancelMessage,
         [&state](const std::string& value) {
             if (value != "on" && value != "off") return false;
             state.echoCancel = value == "on";
             return true;
         }},
    }};
    if (auto refusal = events::readFlags(state.args, flags)) return refusal;
    // Only the last occurrence counts, so the build is asked only now.
    if (state.echoCancel && !EchoCanceller::available()) return kNoEchoCancellerMessage;
    return std::nullopt;
}

} // namespace velko::recorder

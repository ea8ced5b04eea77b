// A device that changes its nominal rate under the recording. The stream
// keeps the rate announced in "ready": the main queue watches the device's
// rate, tells the host of each change and stores the rate in an atomic; the
// capture path reads it each cycle and converts from it while it differs.
// Neither ever waits for the other.
#include "recorder/recorder.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace velko::recorder {

using namespace audio::selector;

namespace {

// "48000 Hz": whole hertz, for a rate of any size.
std::string hz(double rate) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.0f Hz", rate); // cut short at worst
    return text;
}

// A rate the converter can take: finite, positive, and within reach of any
// real device (as the rates the hardware offers are).
bool usableRate(double rate) { return std::isfinite(rate) && rate >= 1000.0 && rate <= 1536000.0; }

// Main queue, the only writer of `deviceRate`.
void onNominalRateChanged(Recorder& state) {
    double rate = 0.0;
    if (audio::getProperty(state.hal, state.aggregateID, kAudioDevicePropertyNominalSampleRate, rate) !=
            audio::kNoErr ||
        !usableRate(rate)) {
        return;
    }
    auto& deviceRate = state.shared.deviceRate;
    if (rate == deviceRate.load(std::memory_order_relaxed)) return;
    deviceRate.store(rate, std::memory_order_release);
    const bool announced = rate == state.actualRate;
    tellNotice(state,
               {{"event", "notice"},
                {"code", "device_rate_changed"},
                {"deviceRate", rate},
                {"message", announced ? "the device is back at " + hz(rate) + "; the stream is no longer resampled"
                                      : "the device now runs at " + hz(rate) + "; the stream stays at " +
                                            hz(state.actualRate) + " by resampling"}});
}

} // namespace

void installRateListener(Recorder& state) {
    // The host knows the announced rate from "ready": changes count from it.
    state.shared.deviceRate.store(state.actualRate, std::memory_order_release);
    state.hal.addPropertyListener(
        state.aggregateID, state.rateAddress, dispatch::Queue::main(),
        [&state](std::uint32_t, const AudioObjectPropertyAddress*) { onNominalRateChanged(state); });
    onNominalRateChanged(state);
}

RateFrames convertRate(Recorder& state, const float* mic, const float* tap, std::size_t frames) {
    RateConversion& conversion = state.io.rate;
    const double rate = state.shared.deviceRate.load(std::memory_order_acquire);
    // The rate to convert from, or 0 for none.
    const double from = rate != state.actualRate && usableRate(rate) ? rate : 0.0;
    if (from == conversion.fromRate && conversion.resampler == nullptr) return {mic, tap, frames};

    conversion.mic.clear();
    conversion.tap.clear();
    if (from != conversion.fromRate) {
        // What the old converter holds back belongs before this cycle.
        if (conversion.resampler != nullptr) conversion.resampler->drain(conversion.mic, conversion.tap);
        // Made here, once per change of rate: the only allocation of its kind.
        conversion.resampler = from != 0.0 ? Resampler::make(from, state.actualRate) : nullptr;
        conversion.fromRate = from;
    }
    if (conversion.resampler != nullptr) {
        conversion.resampler->process(mic, tap, frames, conversion.mic, conversion.tap);
    } else {
        // Back at the announced rate (or no converter to be had): as delivered.
        conversion.mic.insert(conversion.mic.end(), mic, mic + frames);
        conversion.tap.insert(conversion.tap.end(), tap, tap + frames);
    }
    return {conversion.mic.data(), conversion.tap.data(), conversion.mic.size()};
}

void finishRateConversion(Recorder& state) {
    RateConversion& conversion = state.io.rate;
    if (conversion.resampler == nullptr) return;
    conversion.mic.clear();
    conversion.tap.clear();
    conversion.resampler->drain(conversion.mic, conversion.tap);
    conversion.resampler.reset();
    conversion.fromRate = 0.0;
    appendFrames(state, {conversion.mic.data(), conversion.tap.data(), conversion.mic.size()});
}

} // namespace velko::recorder

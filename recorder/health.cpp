// The silence watch: a source that delivers nothing but digital zeros (a
// missing permission, a muted microphone). The capture path counts the runs
// of zeros; the main queue reads the platform and writes the notices. The
// capture path never waits: it hands a change of silence over as a
// main-queue block (one per change, which is rare).
#include "recorder/recorder.h"

namespace velko::recorder {

using namespace audio::selector;

namespace {

// Whether some process plays to the default output device now. A read that
// fails says nothing is known to play.
bool outputActive(audio::Hal& hal) {
    AudioObjectID device = audio::kUnknownObject;
    if (audio::getProperty(hal, audio::kSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device) !=
            audio::kNoErr ||
        device == audio::kUnknownObject) {
        return false;
    }
    std::uint32_t running = 0;
    if (audio::getProperty(hal, device, kAudioDevicePropertyDeviceIsRunningSomewhere, running) != audio::kNoErr) {
        return false;
    }
    return running != 0;
}

events::Event silenceNotice(Recorder& state, Channel channel, bool silent) {
    if (channel == Channel::microphone) {
        if (!silent) {
            return {
                {"event", "notice"}, {"code", "microphone_resumed"}, {"message", "the microphone carries sound again"}};
        }
        return {{"event", "notice"},
                {"code", "microphone_silent"},
                {"message", "the microphone has delivered only silence for 5 seconds - it may be muted, or "
                            "microphone access may be refused"}};
    }
    if (!silent) {
        return {{"event", "notice"}, {"code", "system_audio_resumed"}, {"message", "system audio carries sound again"}};
    }
    const bool active = outputActive(state.hal);
    return {{"event", "notice"},
            {"code", "system_audio_silent"},
            {"outputActive", active},
            {"message", active ? "system audio has been silent for 5 seconds while sound is playing - System Audio "
                                 "Recording permission may be missing"
                               : "system audio has been silent for 5 seconds; nothing is playing"}};
}

// Main queue: one notice per change of state. The capture path hands each
// change over once and in order; what was told last is kept all the same,
// so that nothing is ever told twice in a row.
void announceSilence(Recorder& state, Channel channel, bool silent) {
    bool& announced = state.mainQueue.announcedSilent[static_cast<int>(channel)];
    if (announced == silent) return;
    announced = silent;
    auto line = silenceNotice(state, channel, silent);
    tellNotice(state, line);
}

void handOver(Recorder& state, Channel channel, bool silent) {
    dispatch::Queue::main().async([&state, channel, silent] { announceSilence(state, channel, silent); });
}

} // namespace

std::int64_t computeSilenceFrames(double actualRate) {
    const double frames = 5.0 * actualRate;
    // However low the rate (one the device never confirmed), a handful of
    // zeros is no silence.
    constexpr double kFewest = 1000.0;
    if (!(frames >= kFewest)) return static_cast<std::int64_t>(kFewest);
    // Past this no recording lasts long enough for the count to get there.
    constexpr double kLongest = 9.0e15;
    if (frames >= kLongest) return static_cast<std::int64_t>(kLongest);
    return static_cast<std::int64_t>(frames); // whole frames, as for the chunk size
}

void prepareHealth(Recorder& state) { state.io.silence.silenceFrames = computeSilenceFrames(state.actualRate); }

void watchSilence(Recorder& state, const std::int16_t* frames, std::size_t count) {
    SilenceCount& silence = state.io.silence;
    if (silence.silenceFrames <= 0 || count == 0) return;
    for (int channel = 0; channel < 2; ++channel) {
        // Scanning back from the newest frame stops at the first sound, which
        // real sound brings within a sample or two.
        std::size_t tail = 0;
        while (tail < count && frames[2 * (count - 1 - tail) + channel] == 0) ++tail;
        SilenceRun& run = silence.runs[channel];
        if (tail < count) {
            run.zeros = static_cast<std::int64_t>(tail);
            if (run.silent) {
                run.silent = false;
                handOver(state, static_cast<Channel>(channel), false);
            }
        } else {
            run.zeros += static_cast<std::int64_t>(count);
        }
        if (!run.silent && run.zeros >= silence.silenceFrames) {
            run.silent = true;
            handOver(state, static_cast<Channel>(channel), true);
        }
    }
}

} // namespace velko::recorder

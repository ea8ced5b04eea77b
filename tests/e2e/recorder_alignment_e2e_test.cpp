// velko-recorder's two channels against plain clients (parec) recording the
// same sources in the same run, when the system audio's stream starts late,
// the server stalls for a moment, or the default sink keeps changing: each
// channel has no more breaks in its tone than the plain client heard, plus
// one for each realignment the recorder reported, and the channels stay
// together. Each case prints its figures (--gtest_output, or the log).
//
// VELKO_RECORDER_UNDER_TEST names another recorder binary to measure (the
// benchmark compares builds with it).
#include "tests/e2e/pcm.h"
#include "tests/e2e/recording.h"
#include "tests/e2e/reference.h"
#include "tests/e2e/sound_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velko::e2e {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using namespace std::chrono_literals;

constexpr double kMicTone = 440;
constexpr double kSystemTone = 1000;
// A stream's first 50 ms are passed over when breaks are counted: a server
// may start a stream with a few frames of silence, plain clients included.
constexpr std::size_t kSkip = 2400;

std::string recorderPath() {
    const char* chosen = std::getenv("VELKO_RECORDER_UNDER_TEST");
    return chosen != nullptr && *chosen != '\0' ? chosen : VELKO_RECORDER;
}

// What one recording came to, beside its references.
struct Outcome {
    Stereo pcm;
    std::vector<float> micReference, systemReference;
    std::vector<json> gaps; // the "capture_gap" notices
    double wallSeconds = 0;

    std::size_t realignments(const std::string& source) const {
        std::size_t count = 0;
        for (const auto& gap : gaps) {
            if (gap.value("source", "") == source) count += static_cast<std::size_t>(gap.value("count", 1));
        }
        return count;
    }
};

// Records while `during` plays its part, with a plain client on each source.
template <typename During>
Outcome record(SoundServer& server, const std::string& systemMonitor, std::chrono::milliseconds chunk, During during) {
    Outcome outcome;
    auto started = Clock::now();
    auto recorder = server.spawn({recorderPath(), "--chunk-ms", std::to_string(chunk.count())});
    Reference mic(server, "micfeed.monitor");
    Reference system(server, systemMonitor);
    EXPECT_TRUE(recorder.waitForErrLines(1)) << recorder.err();
    during(recorder);
    recorder.closeStdin();
    auto exit = recorder.wait(10s);
    outcome.wallSeconds = secondsSince(started);
    EXPECT_EQ(exit.status, 0) << recorder.err();
    outcome.pcm = decodeS16le(recorder.out());
    outcome.micReference = mic.stop();
    outcome.systemReference = system.stop();
    for (const auto& line : recorder.errEvents()) {
        if (line.value("code", "") == "capture_gap") outcome.gaps.push_back(line);
    }
    return outcome;
}

// Breaks in each channel beside its reference's; the recorder may add one
// for each realignment it reported on that channel. The reference is another
// stream of the same source, which a loaded server can glitch on its own:
// one break either way is allowed for that (a damaged channel has dozens).
constexpr std::size_t kGlitchSlack = 1;
// `systemStarts`: the system tone starts during the recording, which is one
// break more than a reference started later hears.
void expectNoBreaksBeyondTheReferences(const Outcome& outcome, const std::string& name, bool checkSystem = true,
                                       std::size_t systemStarts = 0) {
    const std::size_t left = toneBreaks(outcome.pcm.left, kMicTone, kSkip);
    const std::size_t right = toneBreaks(outcome.pcm.right, kSystemTone, kSkip);
    const std::size_t micRef = toneBreaks(outcome.micReference, kMicTone, kSkip);
    const std::size_t systemRef = toneBreaks(outcome.systemReference, kSystemTone, kSkip);
    std::printf("[%s] breaks: microphone %zu (parec %zu, realigned %zu), system audio %zu (parec %zu, realigned %zu); "
                "%.2f s recorded in %.2f s\n",
                name.c_str(), left, micRef, outcome.realignments("microphone"), right, systemRef,
                outcome.realignments("system_audio"), static_cast<double>(outcome.pcm.frames()) / 48000,
                outcome.wallSeconds);
    EXPECT_LE(left, micRef + kGlitchSlack + outcome.realignments("microphone")) << "the microphone's channel";
    if (checkSystem) {
        EXPECT_LE(right, systemRef + kGlitchSlack + systemStarts + outcome.realignments("system_audio"))
            << "the system audio's channel";
    }
}

class RecorderAlignment : public ::testing::TestWithParam<ServerKind> {};

TEST_P(RecorderAlignment, ASinkLoadedJustBeforeTheRecording) {
    // Its monitor hears nothing at first: the system audio's stream starts
    // late, while the microphone's is already going.
    auto server = startServer(GetParam(), false);
    ASSERT_TRUE(server);
    auto micTone = playTone(*server, "micfeed", kMicTone, 8);
    std::this_thread::sleep_for(300ms);
    server->pactl({"load-module", "module-null-sink", "sink_name=fresh", "rate=48000"});
    server->pactl({"set-default-sink", "fresh"});
    auto systemTone = playTone(*server, "fresh", kSystemTone, 8);
    auto outcome = record(*server, "fresh.monitor", 200ms, [](ChildProcess& r) { keepRecording(r, 3000ms); });
    expectNoBreaksBeyondTheReferences(outcome, "fresh sink " + kindName(GetParam()), true, 1);
}

TEST_P(RecorderAlignment, ShortServerStalls) {
    // At 10 ms fragments (20 ms chunks) and at 50 ms (the default chunk).
    for (auto chunk : {20ms, 200ms}) {
        auto server = startServer(GetParam());
        ASSERT_TRUE(server);
        auto micTone = playTone(*server, "micfeed", kMicTone, 12);
        auto systemTone = playTone(*server, "speakers", kSystemTone, 12);
        std::this_thread::sleep_for(300ms);
        auto outcome = record(*server, "speakers.monitor", chunk, [&](ChildProcess& r) {
            keepRecording(r, 800ms);
            for (auto stall : {40ms, 90ms, 120ms, 150ms}) {
                server->signalServer(SIGSTOP);
                std::this_thread::sleep_for(stall);
                server->signalServer(SIGCONT);
                keepRecording(r, 1200ms);
            }
        });
        expectNoBreaksBeyondTheReferences(outcome, "stalls, chunk " + std::to_string(chunk.count()) + " ms, " +
                                                       kindName(GetParam()));
    }
}

TEST_P(RecorderAlignment, DefaultSinkChanges) {
    // The tap follows the default sink; the microphone's channel must not
    // notice. At one change a second, then at fifty.
    auto server = startServer(GetParam());
    ASSERT_TRUE(server);
    auto micTone = playTone(*server, "micfeed", kMicTone, 12);
    auto speakersTone = playTone(*server, "speakers", kSystemTone, 12);
    auto headphonesTone = playTone(*server, "headphones", kSystemTone, 12);
    std::this_thread::sleep_for(300ms);
    int changes = 0;
    auto outcome = record(*server, "speakers.monitor", 200ms, [&](ChildProcess& r) {
        keepRecording(r, 500ms);
        for (int i = 0; i < 4; ++i, ++changes) {
            server->pactl({"set-default-sink", i % 2 == 0 ? "headphones" : "speakers"});
            keepRecording(r, 1000ms);
        }
        for (int i = 0; i < 100; ++i, ++changes) {
            server->pactl({"set-default-sink", i % 2 == 0 ? "headphones" : "speakers"});
            keepRecording(r, 20ms);
        }
        keepRecording(r, 1000ms);
    });
    expectNoBreaksBeyondTheReferences(outcome, std::to_string(changes) + " sink changes " + kindName(GetParam()),
                                      false);
    EXPECT_GE(static_cast<double>(outcome.pcm.frames()) / 48000, outcome.wallSeconds - 1.0) << "nothing lost";
}

TEST_P(RecorderAlignment, ASinkThatGoesAwayIsPaddedAndTold) {
    // The default sink is unloaded mid-recording: the system audio is silence
    // until the tap follows the new default, the host is told how much
    // silence was put in, and the microphone's channel is untouched.
    auto server = startServer(GetParam());
    ASSERT_TRUE(server);
    auto module = server->pactl({"load-module", "module-null-sink", "sink_name=passing", "rate=48000"});
    server->pactl({"set-default-sink", "passing"});
    auto micTone = playTone(*server, "micfeed", kMicTone, 8);
    auto passingTone = playTone(*server, "passing", kSystemTone, 8);
    auto speakersTone = playTone(*server, "speakers", kSystemTone, 8);
    std::this_thread::sleep_for(300ms);
    auto outcome = record(*server, "speakers.monitor", 200ms, [&](ChildProcess& r) {
        keepRecording(r, 1000ms);
        server->pactl({"unload-module", module.substr(0, module.find('\n'))});
        keepRecording(r, 300ms);
        server->pactl({"set-default-sink", "speakers"});
        keepRecording(r, 1500ms);
    });
    EXPECT_LE(toneBreaks(outcome.pcm.left, kMicTone, kSkip),
              toneBreaks(outcome.micReference, kMicTone, kSkip) + kGlitchSlack);
    EXPECT_EQ(outcome.realignments("microphone"), 0u);
    std::int64_t padded = 0;
    for (const auto& gap : outcome.gaps) {
        if (gap.value("source", "") == "system_audio") padded += gap.value("paddedFrames", std::int64_t{0});
    }
    std::printf("[sink gone %s] system audio padded %.0f ms in %zu gaps\n", kindName(GetParam()).c_str(),
                static_cast<double>(padded) / 48, outcome.realignments("system_audio"));
    // PulseAudio fails the tap's stream with its sink, and the tap waits for
    // the new default; PipeWire may move it over at once, with no gap.
    if (GetParam() == ServerKind::pulseaudio) {
        EXPECT_GE(outcome.realignments("system_audio"), 1u) << "the host is told";
        EXPECT_GT(padded, 48000 / 2) << "silence stands in where the sink was gone";
    }
    EXPECT_GE(static_cast<double>(outcome.pcm.frames()) / 48000, outcome.wallSeconds - 0.5) << "nothing lost";
}

TEST_P(RecorderAlignment, TheChannelsStayTogether) {
    // The same beeps reach both sources at once (a combined sink plays to
    // both): each pair of onsets lies within a few milliseconds. (Through a
    // stall of the server the channels keep the pairing that plain clients
    // of the two sources get, which the stall test checks; PipeWire's pulse
    // server may lose different amounts of each stream in a stall.)
    auto server = startServer(GetParam(), false);
    ASSERT_TRUE(server);
    server->pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=micfeed,speakers"});
    auto outcome = record(*server, "speakers.monitor", 200ms, [&](ChildProcess& r) {
        keepRecording(r, 2800ms);
        auto beeps = playBeeps(*server, "both", 20);
        beeps.wait(15s);
        keepRecording(r, 500ms);
    });
    auto left = beepOnsets(outcome.pcm.left), right = beepOnsets(outcome.pcm.right);
    auto micRef = beepOnsets(outcome.micReference), systemRef = beepOnsets(outcome.systemReference);
    ASSERT_GE(left.size(), 15u);
    double worst = 0;
    std::size_t paired = 0;
    for (std::size_t onset : left) {
        double nearest = 1e9;
        for (std::size_t other : right) {
            const double apart = static_cast<double>(other) - static_cast<double>(onset);
            if (std::abs(apart) < std::abs(nearest)) nearest = apart;
        }
        if (std::abs(nearest) > 6000) continue;
        ++paired;
        worst = std::max(worst, std::abs(nearest));
    }
    std::printf("[together %s] %zu beeps paired, channels at most %.1f ms apart (%zu and %zu beeps in parec)\n",
                kindName(GetParam()).c_str(), paired, worst / 48, micRef.size(), systemRef.size());
    EXPECT_GE(paired, 15u);
    // Two streams started together are paired frame for frame, as plain
    // clients of the two sources are; on PipeWire they may start a few
    // 256-frame quanta apart, which pairing by frame cannot see.
    EXPECT_LE(worst / 48, GetParam() == ServerKind::pulseaudio ? 2.0 : 40.0) << "ms apart";
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderAlignment, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& info) { return kindName(info.param); });

} // namespace
} // namespace velko::e2e

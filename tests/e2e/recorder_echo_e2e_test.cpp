// velko-recorder with "--echo-cancel on" on a private PulseAudio with a live
// echo path: what plays on the speakers comes back into the microphone
// through a loopback, later and quieter. A recorder without the echo step
// records the same run beside it, as the reference.
#include "tests/e2e/pcm.h"
#include "tests/e2e/recording.h"
#include "tests/e2e/sound_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace velko::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(RecorderEchoE2E, TheEchoOfTheSpeakersLeavesTheMicrophoneChannel) {
    auto server = startServer(ServerKind::pulseaudio);
    ASSERT_TRUE(server);
    server->pactl({"load-module", "module-loopback", "source=speakers.monitor", "sink=micfeed", "latency_msec=80",
                   "source_dont_move=true", "sink_dont_move=true"});
    std::string loop;
    ASSERT_TRUE(eventually([&] {
        std::istringstream inputs(server->pactl({"list", "short", "sink-inputs"}));
        for (std::string line; std::getline(inputs, line);) {
            if (line.find("module-loopback") != std::string::npos) loop = line.substr(0, line.find('\t'));
        }
        return !loop.empty();
    }));
    server->pactl({"set-sink-input-volume", loop, "-8.0dB"});

    auto ours = server->spawn({VELKO_RECORDER, "--echo-cancel", "on"});
    auto raw = server->spawn({VELKO_RECORDER});
    ASSERT_TRUE(ours.waitForErrLines(1)) << ours.err();
    ASSERT_TRUE(raw.waitForErrLines(1)) << raw.err();
    EXPECT_EQ(ours.errEvents()[0].at("echoCancel"), true);

    // Speech-like far-end sound: noise whose loudness comes and goes.
    auto far = server->spawnShell("sox -n -t raw -r 48000 -e float -b 32 -c 1 - synth 9 pinknoise tremolo 1.3 80 "
                                  "vol 0.4 | pacat --raw --format=float32le --rate=48000 --channels=1 "
                                  "--latency-msec=100 -d speakers");
    for (int i = 0; i < 50; ++i) {
        keepRecording(ours, 100ms);
        keepRecording(raw, 100ms);
    }
    far.wait();
    ours.closeStdin();
    raw.closeStdin();
    EXPECT_EQ(ours.wait().status, 0);
    EXPECT_EQ(raw.wait().status, 0);

    // One notice, with a delay that a loopback of this kind can have.
    std::vector<json> notices;
    for (const auto& line : ours.errEvents()) {
        if (line.at("event") == "notice" && line.at("code") == "echo_detected") notices.push_back(line);
    }
    ASSERT_EQ(notices.size(), 1u) << ours.err();
    EXPECT_GT(notices[0].at("delayMs").get<int>(), 0);
    EXPECT_LT(notices[0].at("delayMs").get<int>(), 600);

    // The two recordings started apart: both are measured from the far
    // end's first sound on their own tap channel.
    const auto on = decodeS16le(ours.out());
    const auto off = decodeS16le(raw.out());
    const std::size_t onStart = onset(on.right, 48000, 0.02);
    const std::size_t offStart = onset(off.right, 48000, 0.02);
    const std::size_t from = std::size_t{5} * 48000; // after 5 s of far-end sound
    const std::size_t span = std::size_t{3} * 48000;
    ASSERT_LT(onStart + from + span, on.frames());
    ASSERT_LT(offStart + from + span, off.frames());
    const double echo = rms(off.left, offStart + from, span);
    const double left = rms(on.left, onStart + from, span);
    ASSERT_GT(echo, 0.01) << "the echo path carries the far end";
    // Far below the benchmark's figures (46 dB on this path), far above what
    // a broken step gives (0 dB); a loaded machine makes the path itself
    // jitter, and the canceller follows it more slowly.
    EXPECT_LT(20 * std::log10(left / echo), -10.0);
    // The system audio channel is the same in both.
    EXPECT_NEAR(rms(on.right, onStart + from, span), rms(off.right, offStart + from, span), 0.01);
}

} // namespace
} // namespace velko::e2e

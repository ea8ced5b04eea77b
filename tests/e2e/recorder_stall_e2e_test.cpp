// velko-recorder while its sound server is frozen (SIGSTOP on the process
// that serves the pulse protocol): a stop still ends in bounded time, and a
// stall that passes leaves the recording as a plain client would have it,
// with the channels where they were. Kept apart from the other recorder
// tests because each freeze costs seconds.
#include "tests/e2e/pcm.h"
#include "tests/e2e/recording.h"
#include "tests/e2e/reference.h"
#include "tests/e2e/sound_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>

namespace velko::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json& kStopped = stoppedLine();

// Keeps the sound server frozen for the life of the object.
class FrozenServer {
public:
    explicit FrozenServer(const SoundServer& server) : server_(server) { server_.signalServer(SIGSTOP); }
    ~FrozenServer() { server_.signalServer(SIGCONT); }
    FrozenServer(const FrozenServer&) = delete;
    FrozenServer& operator=(const FrozenServer&) = delete;

private:
    const SoundServer& server_;
};

class RecorderWithFrozenServer : public ::testing::TestWithParam<ServerKind> {};

TEST_P(RecorderWithFrozenServer, StopsInBoundedTimeAndWritesWhatItCaptured) {
    auto server = startServer(GetParam());
    ASSERT_TRUE(server);
    auto recorder = server->spawn({VELKO_RECORDER, "--chunk-ms", "1000"});
    ASSERT_TRUE(recorder.waitForErrLines(1)) << recorder.err();
    // Long enough for a few of the streams' fragments (250 ms at this chunk
    // length) to have come before the freeze.
    keepRecording(recorder, 800ms);
    FrozenServer frozen(*server);
    keepRecording(recorder, 200ms);
    auto asked = Clock::now();
    // Both ways a host stops the recorder.
    if (GetParam() == ServerKind::pulseaudio) {
        recorder.sendSignal(SIGTERM);
    } else {
        recorder.closeStdin();
    }
    auto exit = recorder.wait(5s);
    double took = secondsSince(asked);
    RecordProperty("stopMs", static_cast<int>(took * 1000));
    EXPECT_TRUE(exit.exited) << "still waiting for the server";
    EXPECT_EQ(exit.status, 0);
    EXPECT_LT(took, 2.5) << "the stop waits about a second for the server, no more";
    EXPECT_EQ(recorder.errEvents().back(), kStopped);
    ASSERT_EQ(recorder.out().size() % 4, 0u);
    // Everything captured before the freeze (one pending chunk) comes out.
    EXPECT_GT(recorder.out().size() / 4, 48000u * 3 / 10);
}

TEST_P(RecorderWithFrozenServer, AStallInventsNothingAndKeepsTheChannelsTogether) {
    auto server = startServer(GetParam());
    ASSERT_TRUE(server);
    auto spawned = Clock::now();
    auto recorder = server->spawn({VELKO_RECORDER, "--chunk-ms", "20"});
    ASSERT_TRUE(recorder.waitForErrLines(1)) << recorder.err();
    Reference micReference(*server, "micfeed.monitor");
    Reference systemReference(*server, "speakers.monitor");
    keepRecording(recorder, 500ms);
    auto micBeeps = playBeeps(*server, "micfeed");
    auto systemBeeps = playBeeps(*server, "speakers");
    keepRecording(recorder, 1200ms);
    {
        FrozenServer frozen(*server);
        keepRecording(recorder, 1000ms);
    }
    micBeeps.wait(15s);
    systemBeeps.wait(15s);
    keepRecording(recorder, 1000ms);
    recorder.closeStdin();
    auto exit = recorder.wait();
    double wallTime = secondsSince(spawned);
    ASSERT_EQ(exit.status, 0) << recorder.err();

    auto pcm = decodeS16le(recorder.out());
    EXPECT_LE(static_cast<double>(pcm.frames()) / 48000, wallTime) << "no frames the server never delivered";
    // Each beep's place, counted from the first beep, in each channel and in
    // what a plain client received from the same source. The players stall
    // with the server too, so the truth is what the plain clients heard.
    auto left = beepOnsets(pcm.left), right = beepOnsets(pcm.right);
    auto mic = beepOnsets(micReference.stop()), system = beepOnsets(systemReference.stop());
    ASSERT_GE(mic.size(), 14u) << "the reference heard the beeps";
    auto list = [](const std::vector<std::size_t>& onsets) {
        std::string text;
        for (auto at : onsets) text += std::to_string(at - onsets[0]) + " ";
        return text;
    };
    ASSERT_EQ(left.size(), mic.size()) << list(left) << "\n" << list(mic);
    ASSERT_EQ(right.size(), system.size()) << list(right) << "\n" << list(system);
    ASSERT_GE(system.size(), 14u) << "the reference heard the beeps";
    const auto since = [](const std::vector<std::size_t>& onsets, std::size_t i) {
        return static_cast<double>(onsets[i]) - static_cast<double>(onsets[0]);
    };
    // The two sources' beeps, paired by time: the freeze can split a beep in
    // one player's stream (or lose one), so the sources need not count the
    // same beeps. Beeps are 12000 frames apart; the nearest one within half
    // of that is the partner.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        std::size_t nearest = 0;
        for (std::size_t j = 1; j < system.size(); ++j) {
            if (std::abs(since(system, j) - since(mic, i)) < std::abs(since(system, nearest) - since(mic, i))) {
                nearest = j;
            }
        }
        if (std::abs(since(system, nearest) - since(mic, i)) < 6000) pairs.emplace_back(i, nearest);
    }
    ASSERT_GE(pairs.size(), 13u) << list(mic) << "\n" << list(system);
    double worstChannel = 0, worstOffset = 0;
    for (std::size_t i = 1; i < left.size(); ++i)
        worstChannel = std::max(worstChannel, std::abs(since(left, i) - since(mic, i)));
    for (std::size_t j = 1; j < right.size(); ++j) {
        worstChannel = std::max(worstChannel, std::abs(since(right, j) - since(system, j)));
    }
    const auto moved = [&](std::pair<std::size_t, std::size_t> pair) {
        auto [i, j] = pair;
        return (since(right, j) - since(left, i)) - (since(system, j) - since(mic, i));
    };
    for (auto pair : pairs) worstOffset = std::max(worstOffset, std::abs(moved(pair)));
    // Figures for the record (--gtest_output), in frames and seconds.
    RecordProperty("framesOverReference", static_cast<int>(worstChannel));
    RecordProperty("offsetMoved", static_cast<int>(worstOffset));
    RecordProperty("recordedMs", static_cast<int>(static_cast<double>(pcm.frames()) / 48));
    RecordProperty("wallMs", static_cast<int>(wallTime * 1000));
    for (std::size_t i = 1; i < left.size(); ++i) {
        SCOPED_TRACE("microphone beep " + std::to_string(i) + ", in frames");
        EXPECT_NEAR(since(left, i), since(mic, i), 2400) << "microphone against what parec received";
    }
    for (std::size_t j = 1; j < right.size(); ++j) {
        SCOPED_TRACE("system beep " + std::to_string(j) + ", in frames");
        EXPECT_NEAR(since(right, j), since(system, j), 2400) << "system audio against what parec received";
    }
    for (auto pair : pairs) {
        SCOPED_TRACE("beeps " + std::to_string(pair.first) + " and " + std::to_string(pair.second) + ", in frames");
        EXPECT_NEAR(moved(pair), 0, 96) << "the channels moved apart";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderWithFrozenServer,
                         ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& info) { return kindName(info.param); });

} // namespace
} // namespace velko::e2e

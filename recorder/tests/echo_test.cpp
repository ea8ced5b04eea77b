// The echo step on short synthetic meetings: a far end that the tap
// carries, its echo in the microphone after a known delay, a near end. The
// delay is found, the echo falls, a microphone without echo passes as it
// is, a moved path is followed, and the stream keeps its length, its right
// channel and its two channels' alignment, through the capture path as well.
#include "recorder/recorder.h"
#include "recorder/tests/recording_queue.h"
#include "recorder/tests/scripted_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace velko;
using namespace velko::recorder;
using namespace velko::recorder::testing;
using namespace std::chrono_literals;
using audio::ScriptedBufferList;
using nlohmann::json;

namespace {

// Speech-like sound: low-passed noise in bursts of 0.2 to 0.5 s with pauses
// between them, at a level that varies from burst to burst.
std::vector<float> talker(double rate, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    float low = 0.0f;
    std::size_t i = 0;
    while (i < x.size()) {
        const auto burst = static_cast<std::size_t>(rate * (0.2 + 0.3 * uniform(random)));
        const auto pause = static_cast<std::size_t>(rate * 0.1 * uniform(random));
        const auto level = static_cast<float>(0.05 + 0.15 * uniform(random));
        for (std::size_t k = 0; k < burst && i < x.size(); ++k, ++i) {
            low += 0.3f * (noise(random) - low);
            x[i] = level * low;
        }
        i += pause;
    }
    return x;
}

// The far end's echo: the direct sound after `delayMs` at half amplitude,
// and two weaker reflections.
void addEcho(std::vector<float>& mic, const std::vector<float>& far, double rate, double delayMs, std::size_t from = 0,
             std::size_t to = SIZE_MAX) {
    const auto d = static_cast<std::size_t>(delayMs * rate / 1000.0);
    const auto r1 = static_cast<std::size_t>(0.004 * rate);
    const auto r2 = static_cast<std::size_t>(0.011 * rate);
    for (std::size_t i = std::max(from, d + r2); i < std::min(mic.size(), to); ++i) {
        mic[i] += 0.5f * far[i - d] - 0.2f * far[i - d - r1] + 0.1f * far[i - d - r2];
    }
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double reductionDb(const std::vector<float>& mic, const std::vector<float>& out, std::size_t from, std::size_t to) {
    return 10 * std::log10(energy(mic, from, to) / energy(out, from, to));
}

// Runs the stage over whole signals in 10.7 ms cycles (odd on purpose:
// cycles and the canceller's blocks do not line up).
struct StageRun {
    std::vector<float> mic, tap;
    std::vector<double> notices;
    std::optional<double> delayMs;
};
StageRun runStage(double rate, const std::vector<float>& mic, const std::vector<float>& tap) {
    auto stage = EchoStage::make(rate);
    EXPECT_NE(stage, nullptr);
    StageRun run;
    if (stage == nullptr) return run;
    const auto cycle = static_cast<std::size_t>(rate * 0.0107);
    for (std::size_t i = 0; i < mic.size(); i += cycle) {
        const std::size_t n = std::min(cycle, mic.size() - i);
        stage->process(mic.data() + i, tap.data() + i, n, run.mic, run.tap);
        if (auto notice = stage->takeNotice()) run.notices.push_back(*notice);
    }
    stage->drain(run.mic, run.tap);
    run.delayMs = stage->delayMs();
    return run;
}

} // namespace

TEST(EchoStage, FindsTheDelayAndRemovesTheEcho) {
    // 16 kHz keeps the test quick; 44.1 kHz goes through the conversion to
    // a rate the canceller takes and back.
    struct Case {
        double rate;
        double delayMs;
    } cases[] = {{16000, 40}, {16000, 350}, {44100, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.delayMs << " ms");
        const auto far = talker(c.rate, 8, 1);
        std::vector<float> mic(far.size(), 0.0f);
        addEcho(mic, far, c.rate, c.delayMs);
        const StageRun run = runStage(c.rate, mic, far);

        ASSERT_EQ(run.mic.size(), mic.size());
        EXPECT_EQ(run.tap, far);
        ASSERT_TRUE(run.delayMs.has_value());
        EXPECT_NEAR(*run.delayMs, c.delayMs, 2.0);
        EXPECT_EQ(run.notices.size(), 1u);
        // The last 3 s: far below the benchmark's figures, far above chance.
        EXPECT_GT(reductionDb(mic, run.mic, mic.size() - static_cast<std::size_t>(3 * c.rate), mic.size()), 15.0);
        // Early on as well: the path is found in the first 1.5 s of far-end
        // sound, and the canceller starts on what was already heard.
        EXPECT_GT(
            reductionDb(mic, run.mic, static_cast<std::size_t>(1.5 * c.rate), static_cast<std::size_t>(2.5 * c.rate)),
            15.0);
    }
}

TEST(EchoStage, LeavesAMicrophoneWithoutEchoAsItIs) {
    const double rate = 16000;
    const auto far = talker(rate, 8, 1);
    const auto near = talker(rate, 8, 2);
    const std::vector<float> silence(far.size(), 0.0f);
    struct Case {
        std::string name;
        const std::vector<float>& tap;
    } cases[] = {{"near end alone", silence}, {"headphones: the far end plays, the microphone does not hear it", far}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StageRun run = runStage(rate, near, c.tap);
        EXPECT_EQ(run.mic, near);
        EXPECT_EQ(run.tap, c.tap);
        EXPECT_FALSE(run.delayMs.has_value());
        EXPECT_TRUE(run.notices.empty());
    }
}

TEST(EchoStage, KeepsTheNearEndWhenTheFarEndFallsSilent) {
    // Far end first, the canceller converges; then the near end alone.
    const double rate = 16000;
    const auto far = talker(rate, 6, 1);
    auto farThenSilence = far;
    farThenSilence.resize(far.size() + static_cast<std::size_t>(4 * rate), 0.0f);
    std::vector<float> mic(farThenSilence.size(), 0.0f);
    addEcho(mic, farThenSilence, rate, 80);
    const auto near = talker(rate, 4, 2);
    const std::size_t nearFrom = far.size() + static_cast<std::size_t>(0.2 * rate);
    for (std::size_t i = 0; i + nearFrom < mic.size() && i < near.size(); ++i) mic[nearFrom + i] += near[i];
    const StageRun run = runStage(rate, mic, farThenSilence);
    ASSERT_EQ(run.mic.size(), mic.size());
    EXPECT_NEAR(reductionDb(mic, run.mic, nearFrom + static_cast<std::size_t>(rate), mic.size()), 0.0, 1.0);
}

TEST(EchoStage, FollowsAMovedPathAndSurvivesFramesPaddedOrDropped) {
    const double rate = 16000;
    const auto far = talker(rate, 16, 1);
    struct Case {
        std::string name;
        double before, after; // the delay in ms before and after 8 s
    } cases[] = {
        {"another device: 100 ms, then 260 ms", 100, 260},
        // The capture aligner pads or drops a few frames now and then.
        {"3 ms dropped from the microphone", 100, 97},
        {"2 ms padded into the microphone", 100, 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t jump = static_cast<std::size_t>(8 * rate);
        std::vector<float> mic(far.size(), 0.0f);
        addEcho(mic, far, rate, c.before, 0, jump);
        addEcho(mic, far, rate, c.after, jump);
        const StageRun run = runStage(rate, mic, far);
        ASSERT_EQ(run.mic.size(), mic.size());
        ASSERT_TRUE(run.delayMs.has_value());
        EXPECT_NEAR(*run.delayMs, c.after, 2.0);
        // One notice: a path moved within the minute is not told again.
        EXPECT_EQ(run.notices.size(), 1u);
        EXPECT_TRUE(std::all_of(run.mic.begin(), run.mic.end(), [](float x) { return std::isfinite(x); }));
        EXPECT_GT(reductionDb(mic, run.mic, mic.size() - static_cast<std::size_t>(3 * rate), mic.size()), 15.0);
        // Soon after the move too: the fresh canceller starts on the audio
        // heard since.
        EXPECT_GT(reductionDb(mic, run.mic, jump + static_cast<std::size_t>(2.5 * rate),
                              jump + static_cast<std::size_t>(3.5 * rate)),
                  15.0);
    }
}

TEST(EchoStage, NotANumberInTheInputDoesNotSpoilTheCanceller) {
    const double rate = 16000;
    const auto far = talker(rate, 8, 1);
    std::vector<float> mic(far.size(), 0.0f);
    addEcho(mic, far, rate, 60);
    auto tap = far;
    for (std::size_t i = static_cast<std::size_t>(4 * rate); i < static_cast<std::size_t>(4 * rate) + 100; ++i) {
        tap[i] = std::numeric_limits<float>::quiet_NaN();
        mic[i] = std::numeric_limits<float>::infinity();
    }
    const StageRun run = runStage(rate, mic, tap);
    ASSERT_EQ(run.mic.size(), mic.size());
    EXPECT_GT(reductionDb(mic, run.mic, mic.size() - static_cast<std::size_t>(2 * rate), mic.size()), 15.0);
}

TEST(EchoCapture, TheCapturePathCancelsAndTellsTheHostOnce) {
    audio::ScriptedHal hal;
    scriptWorkingSystem(hal);
    Recorder state{hal};
    state.actualRate = 48000.0;
    state.tapBufferIndex = 1;
    state.chunkFrames = 1 << 22; // written only by the test's flush
    auto queue = std::make_unique<RecordingQueue>();
    RecordingQueue* output = queue.get();
    state.outputFd = queue->fd();
    state.outputQueue = std::move(queue);
    std::vector<json> notices;
    state.mainQueue.emit = [&notices](const json& line) { notices.push_back(line); };
    prepareHealth(state);
    state.echoCancel = true;
    prepareEchoCancel(state);
    ASSERT_NE(state.io.echo.stage, nullptr);

    const double rate = 48000;
    const auto far = talker(rate, 6, 1);
    std::vector<float> mic(far.size(), 0.0f);
    addEcho(mic, far, rate, 70);
    for (std::size_t i = 0; i < far.size(); i += 512) {
        const std::size_t n = std::min<std::size_t>(512, far.size() - i);
        ScriptedBufferList list;
        list.add(1, std::vector<float>(mic.begin() + static_cast<std::ptrdiff_t>(i),
                                       mic.begin() + static_cast<std::ptrdiff_t>(i + n)))
            .add(1, std::vector<float>(far.begin() + static_cast<std::ptrdiff_t>(i),
                                       far.begin() + static_cast<std::ptrdiff_t>(i + n)));
        captureBlock(state, list.list());
    }
    finishEchoCancel(state);
    flush(state, true);
    state.outputQueue->sync([] {});

    const std::string pcm = output->bytes();
    ASSERT_EQ(pcm.size(), far.size() * 4);
    std::vector<float> left(far.size());
    for (std::size_t k = 0; k < far.size(); ++k) {
        std::int16_t l = 0;
        std::int16_t r = 0;
        std::memcpy(&l, pcm.data() + 4 * k, 2);
        std::memcpy(&r, pcm.data() + 4 * k + 2, 2);
        left[k] = static_cast<float>(l) / 32767.0f;
        // The right channel is the system audio exactly as without the step.
        ASSERT_EQ(r, clampToInt16(far[k])) << "frame " << k;
    }
    EXPECT_GT(reductionDb(mic, left, far.size() - static_cast<std::size_t>(2 * rate), far.size()), 15.0);

    bool done = false;
    dispatch::Queue::main().async([&done] { done = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&done] { return done; }, 5s));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].at("code"), "echo_detected");
    EXPECT_NEAR(notices[0].at("delayMs").get<double>(), 70.0, 2.0);
    EXPECT_FALSE(notices[0].at("message").get<std::string>().empty());
}

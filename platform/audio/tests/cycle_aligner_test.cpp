#include "platform/audio/cycle_aligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace velko::audio {
namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kCycle = 480;
// Every sample carries the time its frame was captured, in frames of a
// common 48 kHz clock, offset so that no real sample is 0: output frames
// whose two sides hold equal values were captured together, and a 0 is
// silence the aligner made up.
constexpr double kEpoch = 100000;

// One source as the server delivers it: frames captured on a clock of its
// own from `start` on, delivered in bursts once a burst is complete, late
// by `delay` plus up to `jitter` (seconds).
struct Source {
    bool mic = true;
    double rate = kRate; // frames per second of real time
    double start = 0;    // when frame 0 was captured
    std::size_t burst = kCycle;
    double delay = 0.0005;
    double jitter = 0;
    bool active = true;
    std::uint64_t next = 0;
    double capturedAt(std::uint64_t frame) const { return start + static_cast<double>(frame) / rate; }
};

struct Feed {
    CycleAligner aligner;
    std::uint32_t micChannels;
    Source mic, tap;
    std::vector<float> micOut, tapOut;
    std::vector<CycleAligner::Correction> reported;
    std::size_t largestBacklog = 0;
    double now = 0;
    std::minstd_rand random{7};

    explicit Feed(std::uint32_t channels = 1, std::uint32_t cyclesPerFragment = 1)
        : aligner(channels, kCycle, cyclesPerFragment), micChannels(channels) {
        tap.mic = false;
        mic.burst = tap.burst = std::size_t{kCycle} * cyclesPerFragment;
    }

    double uniform(double most) { return std::uniform_real_distribution<double>(0.0, most)(random); }

    void deliver(Source& source, std::size_t frames) {
        const std::uint32_t channels = source.mic ? micChannels : 1;
        std::vector<float> samples;
        samples.reserve(frames * channels);
        for (std::size_t f = 0; f < frames; ++f) {
            const auto value = static_cast<float>(kEpoch + source.capturedAt(source.next + f) * kRate);
            for (std::uint32_t c = 0; c < channels; ++c) samples.push_back(value);
        }
        source.next += frames;
        const auto at = static_cast<std::uint64_t>(now * 1e6);
        if (source.mic) {
            aligner.pushMic(samples.data(), frames, at);
        } else {
            aligner.pushTap(samples.data(), frames, at);
        }
        drain();
    }

    void drain() {
        std::vector<float> m, t;
        while (aligner.nextCycle(m, t)) {
            ASSERT_EQ(m.size(), kCycle * micChannels);
            ASSERT_EQ(t.size(), kCycle);
            for (std::size_t f = 0; f < kCycle; ++f) micOut.push_back(m[f * micChannels]);
            tapOut.insert(tapOut.end(), t.begin(), t.end());
        }
        // Padding that goes on from one cycle to the next is one gap, as
        // the recorder reports it.
        for (const auto& c : aligner.takeCorrections()) {
            if (!reported.empty()) {
                auto& last = reported.back();
                if (last.source == c.source && last.frames > 0 && c.frames > 0 &&
                    last.outputFrame + static_cast<std::uint64_t>(last.frames) == c.outputFrame) {
                    last.frames += c.frames;
                    continue;
                }
            }
            reported.push_back(c);
        }
        largestBacklog = std::max({largestBacklog, aligner.micBacklog(), aligner.tapBacklog()});
    }

    // Delivers every burst that is due before `to`, in the order of arrival.
    void runUntil(double to) {
        auto due = [&](Source& s) {
            if (!s.active) return 1e300;
            return std::max(now, s.capturedAt(s.next + s.burst) + s.delay + uniform(s.jitter));
        };
        double micDue = due(mic), tapDue = due(tap);
        while (std::min(micDue, tapDue) < to) {
            const bool micFirst = micDue <= tapDue;
            now = micFirst ? micDue : tapDue;
            deliver(micFirst ? mic : tap, (micFirst ? mic : tap).burst);
            (micFirst ? micDue : tapDue) = due(micFirst ? mic : tap);
        }
        now = to;
    }

    std::uint64_t corrected() const {
        const auto& c = aligner.corrections();
        return c.micDropped + c.tapDropped + c.micPadded + c.tapPadded;
    }
};

// Output frames where both sides are real and were captured more than
// `tolerance` frames apart.
std::size_t framesApart(const Feed& run, double tolerance, std::size_t from = 0) {
    std::size_t apart = 0;
    for (std::size_t f = from; f < run.micOut.size(); ++f) {
        if (run.micOut[f] == 0 || run.tapOut[f] == 0) continue;
        if (std::abs(run.micOut[f] - run.tapOut[f]) > tolerance) ++apart;
    }
    return apart;
}

// Side by side within `tolerance` frames, but for the crossfades around
// the corrections (which blend two moments, or fade out of or into silence).
// From output frame `from` on (after the first seconds, in which two streams
// that may have started together are paired frame for frame).
void expectTogether(const Feed& run, double tolerance, std::size_t from = 0) {
    EXPECT_LE(framesApart(run, tolerance, from), 2 * run.aligner.crossfadeFrames() * run.reported.size());
}

// Places where a side's captured time does not advance by about a frame
// from one output frame to the next (a cut, a repeat, a jump out of or
// into silence); a run of such frames (a crossfade) counts once.
std::size_t discontinuities(const std::vector<float>& side) {
    std::size_t count = 0;
    bool inside = false;
    for (std::size_t f = 1; f < side.size(); ++f) {
        const float step = side[f] - side[f - 1];
        const bool off = side[f] != 0 && side[f - 1] != 0 && std::abs(step - 1.0f) > 1.5f;
        const bool edge = (side[f] == 0) != (side[f - 1] == 0);
        if ((off || edge) && !inside) ++count;
        inside = off || (edge && side[f] != 0);
    }
    return count;
}

[[maybe_unused]] void dump(const Feed& run) {
    for (const auto& c : run.reported) {
        std::printf("%s %lld at %llu\n", c.source == CycleAligner::Source::microphone ? "mic" : "tap",
                    static_cast<long long>(c.frames), static_cast<unsigned long long>(c.outputFrame));
    }
}

void expectClean(const Feed& run) {
    EXPECT_EQ(run.corrected(), 0u);
    EXPECT_TRUE(run.reported.empty());
    EXPECT_EQ(framesApart(run, 0.5), 0u) << "side by side";
    EXPECT_EQ(discontinuities(run.micOut), 0u);
    EXPECT_EQ(discontinuities(run.tapOut), 0u);
    EXPECT_GE(run.micOut.size(), 1u);
    EXPECT_EQ(run.micOut.front(), static_cast<float>(kEpoch)) << "from the first frame on";
}

TEST(CycleAligner, SteadyDeliveryPassesThroughUntouched) {
    // In step, in uneven bursts, late by a few milliseconds at random: every
    // frame once, in order, side by side.
    struct Case {
        const char* name;
        double tapPhase;
        std::size_t micBurst, tapBurst;
        double jitter;
        std::uint32_t channels;
    };
    for (const Case& c : {Case{"in step", 0, 480, 480, 0, 1}, Case{"stereo microphone", 0, 480, 480, 0.002, 2},
                          Case{"uneven bursts", 0, 256, 1024, 0, 1}, Case{"late deliveries", 0, 480, 480, 0.004, 1}}) {
        SCOPED_TRACE(c.name);
        Feed run(c.channels);
        run.mic.burst = c.micBurst;
        run.tap.burst = c.tapBurst;
        run.tap.delay += c.tapPhase;
        run.mic.jitter = run.tap.jitter = c.jitter;
        run.runUntil(10.0);
        expectClean(run);
        EXPECT_GE(run.micOut.size(), 470000u);
        EXPECT_LE(run.largestBacklog, 480u * 6 + 1024u);
    }
}

TEST(CycleAligner, ALateStartIsAHoleFilledOnceWithSilence) {
    // The system audio's stream starts 20 to 600 ms after the microphone's
    // (a sink loaded just before the recording): silence until its first
    // frame, one correction, reported, and the channels side by side. (Up to
    // a fragment apart, two starts cannot be told from two delivery phases.)
    for (double late : {0.020, 0.072, 0.090, 0.3, 0.6}) {
        SCOPED_TRACE(late);
        Feed run;
        run.tap.start = late;
        run.runUntil(3.0);
        if (run.reported.size() != 1) dump(run);
        ASSERT_EQ(run.reported.size(), 1u);
        EXPECT_EQ(run.reported[0].source, CycleAligner::Source::systemAudio);
        EXPECT_NEAR(static_cast<double>(run.reported[0].frames), late * kRate, 48.0);
        EXPECT_EQ(run.aligner.corrections().micDropped + run.aligner.corrections().micPadded, 0u) << "mic whole";
        expectTogether(run, 48);
        EXPECT_EQ(discontinuities(run.micOut), 0u);
        EXPECT_LE(discontinuities(run.tapOut), 1u) << "where the sound begins";
        EXPECT_EQ(run.micOut.front(), static_cast<float>(kEpoch));
    }
}

TEST(CycleAligner, ServerStallsNeitherInventNorDropFrames) {
    // The server stalls for 40 to 1000 ms; then each stream catches up on
    // its own, in pieces of 240 frames, one after the other, a cycle taken
    // after every piece.
    for (double stall : {0.040, 0.090, 0.150, 1.0}) {
        for (bool micFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(stall) + (micFirst ? " mic first" : " tap first"));
            Feed run;
            run.runUntil(1.0);
            run.now = 1.0 + stall;
            Source& first = micFirst ? run.mic : run.tap;
            Source& second = micFirst ? run.tap : run.mic;
            for (Source* s : {&first, &second}) {
                while (s->capturedAt(s->next + 240) <= run.now) {
                    run.deliver(*s, 240);
                    run.now += 0.0002;
                }
            }
            run.runUntil(3.0);
            expectClean(run);
            EXPECT_GE(run.micOut.size(), static_cast<std::size_t>(2.9 * kRate));
        }
    }
}

TEST(CycleAligner, AStallWhoseAudioTheServerLostKeepsThePairing) {
    // The server stalls for a second and loses what it would have captured:
    // both streams go on from where they were, a second late. Nothing is
    // padded or cut; the pairing is what it was.
    Feed run;
    run.runUntil(3.0);
    run.mic.active = run.tap.active = false;
    run.runUntil(4.0);
    run.mic.start += 1.0;
    run.tap.start += 1.0;
    run.mic.active = run.tap.active = true;
    run.runUntil(8.0);
    EXPECT_EQ(run.corrected(), 0u);
    EXPECT_EQ(framesApart(run, 0.5), 0u);
    EXPECT_EQ(discontinuities(run.micOut), 1u) << "the second the server lost";
    EXPECT_EQ(discontinuities(run.tapOut), 1u);
    EXPECT_GE(run.micOut.size(), static_cast<std::size_t>(6.9 * kRate));
}

TEST(CycleAligner, DriftIsCorrectedByRareCrossfadedCuts) {
    // Clocks 100 ppm and 0.1 % apart, either way round, for a minute.
    for (double ppm : {100.0, 1000.0}) {
        for (bool tapFast : {true, false}) {
            SCOPED_TRACE(std::to_string(ppm) + (tapFast ? " tap fast" : " mic fast"));
            Feed run;
            (tapFast ? run.tap : run.mic).rate = kRate * (1 + ppm * 1e-6);
            run.runUntil(60.0);
            const auto& c = run.aligner.corrections();
            const double surplus = 60.0 * kRate * ppm * 1e-6;
            if (tapFast) {
                EXPECT_NEAR(static_cast<double>(c.tapDropped), surplus, 2.0 * 144);
                EXPECT_EQ(c.micDropped + c.micPadded + c.tapPadded, 0u) << "the microphone is never touched";
            } else {
                // The microphone sets the pace: the slower system audio gets
                // repeats where it falls behind.
                EXPECT_NEAR(static_cast<double>(c.tapPadded), surplus * (1 - ppm * 1e-6), 2.0 * 144);
                EXPECT_EQ(c.micDropped + c.micPadded + c.tapDropped, 0u);
            }
            // No more often than the drift requires: each cut is at least
            // the tolerance.
            EXPECT_LE(run.reported.size(), static_cast<std::size_t>(surplus / 144) + 1);
            EXPECT_LE(discontinuities(run.tapOut), run.reported.size());
            EXPECT_EQ(discontinuities(run.micOut), 0u);
            expectTogether(run, 2 * 144 + 1);
            EXPECT_LE(run.largestBacklog, 480u * 8);
        }
    }
}

TEST(CycleAligner, ASideThatStopsIsPaddedAndJoinsBackInOneStep) {
    // One side stops for a second while the other goes on. It comes back
    // either with nothing for the pause (its source was suspended) or with
    // the pause's frames held back by the server.
    for (bool keptBacklog : {false, true}) {
        for (bool tapStops : {true, false}) {
            SCOPED_TRACE(std::string(keptBacklog ? "backlog" : "suspended") + (tapStops ? " tap" : " mic"));
            Feed run;
            run.runUntil(1.0);
            Source& stopping = tapStops ? run.tap : run.mic;
            stopping.active = false;
            run.runUntil(2.0);
            const std::size_t during = run.micOut.size();
            EXPECT_GE(during, static_cast<std::size_t>(1.6 * kRate)) << "the live side keeps the cycles coming";
            EXPECT_EQ((tapStops ? run.tapOut : run.micOut).back(), 0.0f) << "silence where nothing came";
            if (!keptBacklog) stopping.start += 1.0 - static_cast<double>(stopping.burst) / kRate;
            stopping.active = true;
            if (keptBacklog) run.deliver(stopping, static_cast<std::size_t>(run.now * kRate) - stopping.next);
            run.runUntil(4.0);
            const auto& live = tapStops ? run.micOut : run.tapOut;
            EXPECT_EQ(discontinuities(live), 0u) << "live side whole";
            expectTogether(run, 48);
            EXPECT_LE(discontinuities(tapStops ? run.tapOut : run.micOut), 3u) << "out of sound, back into it";
            EXPECT_LE(run.reported.size(), 2u) << "the padding, and the one step back";
            if (run.reported.size() > 2) dump(run);
            EXPECT_GE(run.micOut.size(), static_cast<std::size_t>(3.9 * kRate));
            // A backlog the server hands over at once waits out the joining
            // spell before its stale part goes.
            if (!keptBacklog) EXPECT_LE(run.largestBacklog, 480u * 30);
        }
    }
}

TEST(CycleAligner, ABacklogCapturedLongAgoIsDroppedAtOnce) {
    // Two seconds arrive at once after a pause that the cycles did not wait
    // for: they are older than what has gone out, so they go.
    Feed run;
    run.runUntil(1.0);
    run.tap.active = false;
    run.runUntil(3.0);
    run.tap.active = true;
    run.deliver(run.tap, static_cast<std::size_t>(3.0 * kRate) - run.tap.next);
    run.runUntil(4.0);
    EXPECT_LE(run.aligner.tapBacklog(), 480u * 30);
    EXPECT_GE(run.aligner.corrections().tapDropped, static_cast<std::uint64_t>(1.5 * kRate));
    expectTogether(run, 48);
}

TEST(CycleAligner, ANewStreamIsPlacedByItsOwnTiming) {
    // The tap moves to another sink again and again (default-sink changes):
    // each new stream starts some milliseconds after the old one ended, at
    // a position of zero.
    Feed run;
    run.runUntil(1.0);
    for (int change = 0; change < 10; ++change) {
        // Longer than a fragment: within one, a new stream's first arrival
        // cannot tell a gap from its delivery phase, and it simply follows.
        const double gap = 0.015 + 0.004 * change;
        run.tap.active = false;
        run.runUntil(run.now + gap);
        run.aligner.restartTap();
        run.tap.start = run.tap.capturedAt(run.tap.next) + gap;
        run.tap.next = 0;
        run.tap.active = true;
        run.runUntil(run.now + 0.3);
    }
    run.runUntil(run.now + 1.0);
    // Each new stream is placed from its first frames' timing alone, so
    // the sides may end up anywhere within the tolerance.
    expectTogether(run, static_cast<double>(run.aligner.toleranceFrames()) + 1);
    EXPECT_EQ(discontinuities(run.micOut), 0u);
    EXPECT_LE(run.reported.size(), 10u) << "at most one step a change";
    EXPECT_LE(discontinuities(run.tapOut), 2 * run.reported.size());
}

TEST(CycleAligner, HolesAreSilenceAndCorrectionsAreReported) {
    CycleAligner aligner(1, 4);
    std::vector<float> ones(4, 1.0f);
    aligner.pushMic(nullptr, 4, 0);
    aligner.pushTap(ones.data(), 4, 0);
    std::vector<float> mic, tap;
    EXPECT_FALSE(aligner.nextCycle(mic, tap)) << "both sides still joining";
    aligner.pushMic(nullptr, 4, 100000);
    aligner.pushTap(ones.data(), 4, 100000);
    ASSERT_TRUE(aligner.nextCycle(mic, tap));
    EXPECT_EQ(mic, std::vector<float>(4, 0.0f));
    EXPECT_EQ(tap, ones);
}

// The rules at every fragment length the backend reads in: whole bursts of
// 10 to 250 ms, in any phase.
class FragmentSizes : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FragmentSizes, SteadyBurstsLoseNothing) {
    Feed run(1, GetParam());
    run.mic.jitter = run.tap.jitter = 0.3 * GetParam() * 0.01;
    run.runUntil(20.0);
    expectClean(run);
    EXPECT_LE(run.largestBacklog, 4 * run.mic.burst + std::size_t{480} * 6);
}

TEST_P(FragmentSizes, StreamsStartedWithinAFragmentArePairedFrameForFrame) {
    // Half a fragment apart: a delivery phase, as far as the aligner can
    // tell, so no correction; frame n of one beside frame n of the other.
    Feed run(1, GetParam());
    run.tap.start = 0.5 * GetParam() * 0.01;
    run.mic.jitter = run.tap.jitter = 0.1 * GetParam() * 0.01;
    run.runUntil(20.0);
    EXPECT_EQ(run.corrected(), 0u);
    EXPECT_EQ(framesApart(run, 0.5 * GetParam() * 0.01 * kRate + 0.5), 0u);
    EXPECT_EQ(discontinuities(run.micOut), 0u);
    EXPECT_EQ(discontinuities(run.tapOut), 0u);
}

TEST_P(FragmentSizes, AStalledServerAndALateStartStayTogether) {
    Feed run(1, GetParam());
    // Later than a fragment: a late start, not a phase.
    run.tap.start = 0.03 + 0.015 * GetParam();
    run.runUntil(1.0);
    run.now = 1.12;
    for (Source* s : {&run.mic, &run.tap}) {
        while (s->capturedAt(s->next + 240) <= run.now) run.deliver(*s, 240);
    }
    run.runUntil(4.0);
    EXPECT_EQ(run.reported.size(), 1u) << "the late start only";
    expectTogether(run, 48);
    EXPECT_EQ(discontinuities(run.micOut), 0u);
}

TEST_P(FragmentSizes, ASideThatStopsIsPaddedOnceItHasSettled) {
    Feed run(1, GetParam());
    run.runUntil(1.0);
    run.tap.active = false;
    run.runUntil(5.0);
    const double settle = static_cast<double>(run.aligner.settleUsec()) / 1e6;
    const double fragment = GetParam() * 0.01;
    // Padded from about where the tap stopped, once it counted as stopped.
    std::size_t firstPad = 0;
    while (firstPad < run.tapOut.size() && run.tapOut[firstPad] != 0) ++firstPad;
    EXPECT_GE(static_cast<double>(firstPad) / kRate, 1.0 - 2 * fragment);
    EXPECT_GE(run.micOut.size(), static_cast<std::size_t>((5.0 - settle - 4 * fragment - 0.1) * kRate));
    EXPECT_EQ(discontinuities(run.micOut), 0u);
}

INSTANTIATE_TEST_SUITE_P(CycleAligner, FragmentSizes, ::testing::Values(1u, 5u, 10u, 25u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return std::to_string(info.param * 10) + "ms";
                         });

} // namespace
} // namespace velko::audio

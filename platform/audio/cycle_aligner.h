// Joins two sources that arrive in bursts of their own, on clocks of their
// own (a microphone stream and a system-audio stream read from a sound
// server), into IO cycles of equal frame counts whose two sides were
// captured at the same time.
//
// Each side is a stream of frames. Frames are placed in time by their
// position in their stream: frame n of a side came at base + n / rate. A
// frame can arrive late (the server stalled, a fragment waited to fill) but
// never early, so the base is the lowest of (arrival − position / rate) over
// the last few seconds, and late deliveries never move it. A stream that
// starts late, resumes, loses frames or delivers a backlog held back long
// ago moves its base, and only then.
//
// At the start only a few deliveries are known, and two streams whose first
// frames came within a fragment of each other may only differ in their
// delivery phase: they are paired frame for frame, while their phases are
// learnt for the first seconds and from then on. A stream that starts later
// than a fragment begins after a hole at once. After the whole server stalled the
// two sides are paired frame for frame too while their timelines are learnt
// anew, and stay so: a server may lose some of what it held back, and the
// pairing that plain clients of the two sources keep is kept.
//
// Arrival, not the server's own latency figures, places the frames: those
// figures include the devices' buffering, which differs from sink to sink
// (hundreds of milliseconds for a fresh null sink's monitor), so they would
// move one channel against the other where a plain client recording each
// source hears them together.
//
// A cursor marks the capture time of the next output frame. Before every
// cycle each side's next frame is compared with it:
// - further ahead than the tolerance: the side has a hole (it started late,
//   lost frames, or ran slow): the hole is filled at once, with silence for
//   a long one and with a repeat of its next few milliseconds for a short
//   one, both crossfaded;
// - further behind: the side's frames were captured for output already
//   written (its stream ran fast, or it came back with a backlog after the
//   cycles had gone on with silence in its place): they are dropped at once,
//   crossfaded into what follows.
// The cursor follows the microphone's clock (the system audio's while the
// microphone delivers nothing), so only the other side is ever corrected
// for drift, and only once it has drifted a whole tolerance: a cut every
// 30 s for clocks 100 ppm apart.
//
// A side that has stopped delivering (its device went away, no sink to
// listen to) is padded with silence once the other is well ahead, so the
// recording never stalls. When the server stalls, both sides go quiet
// together and then deliver their backlogs one after the other: the first
// must wait for the second, not be paired with silence. So a side counts as
// stopped only once it has been quiet a while longer than the other side
// was quiet before its latest deliveries. How long "a while" is depends on
// the fragment the server delivers in (in cycles), which the aligner is told.
//
// Every correction is counted, and reported to whoever takes them
// (takeCorrections), so that a host can learn that silence was invented.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko::audio {

class CycleAligner {
public:
    enum class Source : std::uint8_t { microphone, systemAudio };

    // `cyclesPerFragment`: how many cycles the server is expected to
    // deliver at a time (its fragment); 1 and up. A cycle is 10 ms, so the
    // rate is 100 × `cycleFrames`.
    CycleAligner(std::uint32_t micChannels, std::uint32_t cycleFrames, std::uint32_t cyclesPerFragment = 1);

    // Appends frames (interleaved floats) delivered at `nowUsec` on a
    // monotonic clock; nullptr stands for a hole of silence in the stream
    // (its frames still count as positions in it).
    void pushMic(const float* samples, std::size_t frames, std::uint64_t nowUsec);
    void pushTap(const float* samples, std::size_t frames, std::uint64_t nowUsec);

    // The side's next frames come from a new stream (the tap moved to
    // another sink). The new stream continues the old one's timeline: the
    // time between the old stream's last frame and the new one's first is
    // a hole of silence, and frames of the new one captured before the old
    // one ended are dropped.
    void restartMic();
    void restartTap();

    // Takes the next cycle, if one is due: `mic` receives cycleFrames ×
    // micChannels floats, `tap` cycleFrames floats.
    bool nextCycle(std::vector<float>& mic, std::vector<float>& tap);

    // Forgets everything buffered (the streams were stopped).
    void reset();

    std::uint32_t cycleFrames() const { return cycleFrames_; }
    std::uint64_t runGapUsec() const { return runGapUsec_; }
    std::uint64_t settleUsec() const { return settleUsec_; }
    std::size_t micBacklog() const { return mic_.frames(); }
    std::size_t tapBacklog() const { return tap_.frames(); }
    // The largest offset left uncorrected, in frames.
    std::size_t toleranceFrames() const { return toleranceFrames_; }
    // The length of the crossfade around each correction, in frames.
    std::size_t crossfadeFrames() const { return crossfadeFrames_; }

    // What was done to keep the sides together, in frames.
    struct Corrections {
        std::uint64_t micDropped = 0, tapDropped = 0, micPadded = 0, tapPadded = 0;
    };
    const Corrections& corrections() const { return corrections_; }

    // One correction: `frames` of `source` padded (positive) or dropped
    // (negative) just before output frame `outputFrame` (frames handed out
    // since the last reset). Padding cycle after cycle for a stopped side is
    // one correction that grows: its later parts come with `continues`.
    struct Correction {
        Source source = Source::microphone;
        std::int64_t frames = 0;
        std::uint64_t outputFrame = 0;
        bool continues = false;
    };
    // The corrections made since the last call; at most kMaxReported are
    // kept between calls (the rest are merged into the last).
    std::vector<Correction> takeCorrections();

    // The length of a cycle as the backend hands them out.
    static constexpr std::uint64_t kCycleUsec = 10'000;
    // Deliveries further apart than this break a side's run of steady
    // delivery; with fragments longer than a cycle, three fragments.
    static constexpr std::uint64_t kRunGapUsec = 100'000;
    // How long a side must be quiet beyond what the other side was before
    // it counts as stopped: longer than the second backlog of a stalled
    // server takes to follow the first, and never shorter than the run gap.
    static constexpr std::uint64_t kSettleUsec = 250'000;
    // The largest burst that counts towards the allowance for uneven
    // delivery, in cycles: 8, or two fragments when they are longer.
    static constexpr std::uint32_t kBurstCycles = 8;
    // Offsets up to this are left alone (the sides' timelines are known to
    // about a millisecond); a larger one is corrected in one step. With
    // fragments longer than 24 ms, an eighth of a fragment.
    static constexpr std::uint64_t kToleranceUsec = 3'000;
    // A hole longer than this is filled with silence, a shorter one with a
    // repeat of what follows it.
    static constexpr std::uint64_t kSilenceHoleUsec = 20'000;
    static constexpr std::uint64_t kCrossfadeUsec = 3'000;
    // How long the lowest (arrival − position) is remembered: long enough
    // to span a run of late deliveries, short enough to follow drift.
    static constexpr std::uint64_t kBaseBucketUsec = 1'000'000;
    static constexpr std::size_t kBaseBuckets = 4;
    // How fast the base may rise, in microseconds a second (0.2 %).
    static constexpr double kBaseRisePerSecond = 2'000;
    static constexpr std::size_t kMaxReported = 64;
    static constexpr int kStaleDropsToForget = 8;
    // How long a side that starts or comes back is given to catch up before
    // its frames are placed: at least this, or a fragment and a half.
    static constexpr std::uint64_t kJoinUsec = 50'000;
    // How long two streams that started together are paired frame for
    // frame while their phases are learnt: this, or 16 fragments.
    static constexpr std::uint64_t kLearnUsec = 2'000'000;

private:
    // A first-in first-out queue of frames with its place in its stream:
    // samples from `head` on are waiting; the consumed front is reclaimed
    // when it outgrows the rest.
    struct Side {
        std::uint32_t channels;
        std::vector<float> samples;
        std::size_t head = 0;
        std::size_t largestBurst = 0;
        // Frames of the current stream pushed so far, and the stream
        // position of the frame at `head`.
        std::int64_t position = 0;
        std::int64_t headPosition = 0;
        // Frames at the front that no stream delivered (a filled hole).
        std::size_t fill = 0;
        // The lowest (arrival − position / rate) in the current bucket and
        // in the last few, in microseconds; `haveBase` once any is known.
        bool haveBase = false;
        double bucketMin = 0;
        std::uint64_t bucketStart = 0;
        double bucketMins[kBaseBuckets] = {};
        std::size_t bucketCount = 0;
        // The base in use: it follows the lowest at once when that falls,
        // and rises no faster than clocks drift apart (a lucky early
        // delivery that leaves the window is no evidence of a later base).
        double tracked = 0;
        std::uint64_t trackedAt = 0;
        // The next arrival sets the base outright (after a stall of the
        // whole server, which may have lost what it held).
        bool anew = false;
        // Added to the base: the side's delivery phase against the other's,
        // when the two were taken to have started together.
        double bias = 0;
        // The last frame handed out was the side's own (not padding), so a
        // hole must fade out of it.
        bool continuing = false;
        // Where the padding reported last for this side ends (in output
        // frames), while it may still grow.
        std::uint64_t openPadEnd = UINT64_MAX;
        // Padded while it had stopped: its next delivery is placed anew.
        bool padding = false;
        // The next delivery starts a new stream.
        bool restarted = false;
        // Drops in a row that took all it held.
        int staleDrops = 0;
        // A short hole waits for enough of what follows it to be filled.
        bool awaitingFill = false;
        // Past the joining spell of its current run.
        bool haveSettled = false;
        // When it delivered last, when its current run of steady delivery
        // began, and how long it had been quiet before that run; meaningful
        // once `delivered` is set (until then the side counts as quiet
        // since the first delivery of either side).
        bool delivered = false;
        std::uint64_t lastPush = 0;
        std::uint64_t runStart = 0;
        std::uint64_t quietBeforeRun = 0;

        std::size_t frames() const { return (samples.size() - head) / channels; }
        float* front() { return samples.data() + head; }
        void noteDelivery(std::uint64_t now, std::uint64_t runGap);
        // Takes (arrival of the newest frame − its position) into the base.
        void noteArrival(std::uint64_t now, double usecPerFrame);
        double base() const { return tracked; }
        double lowest() const;
        void forgetTimeline();
        // Forgets what arrivals told before now, keeping the base until the
        // next one.
        void learnAnew();
        // Advances the stream position past `frames` frames taken from the
        // front (a filled hole first).
        void consumed(std::size_t frames);
        void push(const float* data, std::size_t frames);
        // Moves up to `frames` frames into `out` and pads the rest with
        // silence; returns the frames padded.
        std::size_t take(std::vector<float>& out, std::size_t frames);
        void drop(std::size_t frames);
        // Puts `frames` frames (silence when `data` is null) before the head.
        void prepend(const float* data, std::size_t frames);
        void clear();
    };

    void push(Side& side, const float* samples, std::size_t frames, std::uint64_t nowUsec);
    std::size_t burstAllowance(const Side& side) const;
    void noteTime(std::uint64_t now);
    std::uint64_t lastPush(const Side& side) const { return side.delivered ? side.lastPush : start_; }
    std::uint64_t runStart(const Side& side) const { return side.delivered ? side.runStart : start_; }
    // `behind` has stopped delivering while `ahead` goes on.
    bool hasStopped(const Side& behind, const Side& ahead) const;
    // `side` has just started delivering, or come back after the cycles went
    // on without it, and may still be catching up.
    bool isJoining(const Side& side) const;
    // A cycle may go out with `ready` alone: `other` has stopped, or is
    // joining while `ready` is well ahead.
    bool readyWithout(const Side& ready, const Side& other) const;
    // The capture time of the side's next frame, in microseconds.
    double headTime(const Side& side) const;
    // How far the side's next frame lies after the cursor, in frames.
    std::int64_t offsetFrames(const Side& side) const;
    // Brings the side's next frame to the cursor, if it is out by more than
    // the tolerance and the side holds enough to do it smoothly.
    void reconcile(Side& side);
    void dropCrossfaded(Side& side, std::size_t frames);
    void fillHole(Side& side, std::size_t frames);
    // Counts a correction of `frames` that goes out `later` frames from now.
    void report(const Side& side, std::int64_t frames, std::size_t later = 0);

    std::uint32_t cycleFrames_;
    double usecPerFrame_;
    std::size_t toleranceFrames_;
    std::size_t silenceHoleFrames_;
    std::size_t crossfadeFrames_;
    // The rules above, widened for the fragment length.
    std::size_t largestCountedBurst_;
    std::uint64_t runGapUsec_;
    std::uint64_t settleUsec_;
    std::uint64_t joinUsec_;
    // How far apart two first frames may arrive and still count as
    // captured together: a fragment and the tolerance.
    double startSlackUsec_;
    // The streams started together: until `learntAt_`, the system audio's
    // bias keeps frame n of it beside frame n + `pairing_` of the microphone.
    std::uint64_t learnUsec_;
    bool learning_ = false;
    std::int64_t pairing_ = 0;
    std::uint64_t learntAt_ = 0;
    Side mic_;
    Side tap_;
    Corrections corrections_;
    std::vector<Correction> reported_;
    std::vector<float> scratch_;
    bool started_ = false;
    std::uint64_t start_ = 0; // the first delivery of either side
    std::uint64_t now_ = 0;   // the latest delivery of either side
    // The capture time of the next output frame, once a cycle has gone out.
    bool haveCursor_ = false;
    double cursor_ = 0;
    std::uint64_t outputFrames_ = 0;
};

} // namespace velko::audio

// The cycle aligner: each side's frames placed in time by their stream
// position and the earliest arrivals, the two sides brought to one cursor
// by single crossfaded corrections, and a side that stopped padded.
#include "platform/audio/cycle_aligner.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velko::audio {

namespace {

std::uint64_t fragmentUsec(std::uint32_t cyclesPerFragment) {
    return std::uint64_t{std::max<std::uint32_t>(cyclesPerFragment, 1)} * CycleAligner::kCycleUsec;
}

std::size_t framesIn(std::uint64_t usec, std::uint32_t cycleFrames) {
    return static_cast<std::size_t>(usec * cycleFrames / CycleAligner::kCycleUsec);
}

// The weight of the incoming signal at step `i` of a crossfade of `n` steps.
float rampUp(std::size_t i, std::size_t n) { return (static_cast<float>(i) + 0.5f) / static_cast<float>(n); }

} // namespace

CycleAligner::CycleAligner(std::uint32_t micChannels, std::uint32_t cycleFrames, std::uint32_t cyclesPerFragment)
    : cycleFrames_(std::max<std::uint32_t>(cycleFrames, 1)),
      usecPerFrame_(static_cast<double>(kCycleUsec) / cycleFrames_),
      toleranceFrames_(std::max<std::size_t>(
          1, framesIn(std::max(kToleranceUsec, fragmentUsec(cyclesPerFragment) / 8), cycleFrames_))),
      silenceHoleFrames_(framesIn(kSilenceHoleUsec, cycleFrames_)),
      crossfadeFrames_(std::max<std::size_t>(1, framesIn(kCrossfadeUsec, cycleFrames_))),
      largestCountedBurst_(
          std::size_t{cycleFrames_} *
          std::max<std::size_t>(kBurstCycles, 2 * std::size_t{std::max<std::uint32_t>(cyclesPerFragment, 1)})),
      runGapUsec_(std::max(kRunGapUsec, 3 * fragmentUsec(cyclesPerFragment))),
      settleUsec_(std::max(kSettleUsec, runGapUsec_)),
      joinUsec_(std::max(kJoinUsec, 3 * fragmentUsec(cyclesPerFragment) / 2)),
      startSlackUsec_(static_cast<double>(fragmentUsec(cyclesPerFragment) + kToleranceUsec)),
      learnUsec_(std::max(kLearnUsec, 16 * fragmentUsec(cyclesPerFragment))),
      mic_{std::max<std::uint32_t>(micChannels, 1), {}}, tap_{1, {}} {
    reported_.reserve(kMaxReported);
}

// --- one side ----------------------------------------------------------------

void CycleAligner::Side::push(const float* data, std::size_t count) {
    largestBurst = std::max(largestBurst, count);
    if (head > 0 && head >= samples.size() - head) {
        // More consumed than waiting: move the rest to the front, so the
        // buffer stays about as large as the backlog.
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
    if (data == nullptr) {
        samples.insert(samples.end(), count * channels, 0.0f);
    } else {
        samples.insert(samples.end(), data, data + count * channels);
    }
    position += static_cast<std::int64_t>(count);
}

void CycleAligner::Side::consumed(std::size_t count) {
    std::size_t fromFill = std::min(fill, count);
    fill -= fromFill;
    headPosition += static_cast<std::int64_t>(count - fromFill);
}

std::size_t CycleAligner::Side::take(std::vector<float>& out, std::size_t count) {
    std::size_t have = std::min(frames(), count);
    out.assign(count * channels, 0.0f);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(head), have * channels, out.begin());
    head += have * channels;
    consumed(have);
    continuing = have == count;
    return count - have;
}

void CycleAligner::Side::drop(std::size_t count) {
    count = std::min(frames(), count);
    head += count * channels;
    consumed(count);
}

void CycleAligner::Side::prepend(const float* data, std::size_t count) {
    const std::size_t n = count * channels;
    if (head >= n) {
        head -= n;
    } else {
        samples.insert(samples.begin() + static_cast<std::ptrdiff_t>(head), n - head, 0.0f);
        head = 0;
    }
    if (data == nullptr) {
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(head), n, 0.0f);
    } else {
        std::copy_n(data, n, samples.begin() + static_cast<std::ptrdiff_t>(head));
    }
    fill += count;
}

void CycleAligner::Side::noteDelivery(std::uint64_t now, std::uint64_t runGap) {
    if (!delivered || now - lastPush > runGap) {
        quietBeforeRun = delivered ? now - lastPush : 0;
        runStart = now;
    }
    delivered = true;
    lastPush = now;
}

void CycleAligner::Side::noteArrival(std::uint64_t now, double usecPerFrame) {
    const double earliest = static_cast<double>(now) - static_cast<double>(position) * usecPerFrame;
    if (!haveBase) {
        haveBase = true;
        bucketMin = earliest;
        bucketStart = now;
        bucketCount = 0;
        tracked = earliest;
        trackedAt = now;
        return;
    }
    if (now - bucketStart < kBaseBucketUsec) {
        bucketMin = std::min(bucketMin, earliest);
    } else {
        // The buckets age by deliveries, not by the clock: a long quiet
        // spell keeps what was known before it.
        for (std::size_t i = kBaseBuckets - 1; i > 0; --i) bucketMins[i] = bucketMins[i - 1];
        bucketMins[0] = bucketMin;
        bucketCount = std::min(bucketCount + 1, kBaseBuckets);
        bucketMin = earliest;
        bucketStart = now;
    }
    const double candidate = lowest();
    const double rise = kBaseRisePerSecond * static_cast<double>(now - trackedAt) / 1e6;
    tracked = candidate <= tracked || anew ? candidate : std::min(candidate, tracked + rise);
    anew = false;
    trackedAt = now;
}

void CycleAligner::Side::learnAnew() {
    if (!haveBase) return;
    bucketCount = 0;
    bucketMin = std::numeric_limits<double>::infinity();
    anew = true;
}

double CycleAligner::Side::lowest() const {
    double lowest = bucketMin;
    for (std::size_t i = 0; i < bucketCount; ++i) lowest = std::min(lowest, bucketMins[i]);
    return lowest;
}

void CycleAligner::Side::forgetTimeline() {
    haveBase = false;
    anew = false;
    bias = 0;
    bucketCount = 0;
}

void CycleAligner::Side::clear() {
    samples.clear();
    head = 0;
    largestBurst = 0;
    position = 0;
    headPosition = 0;
    fill = 0;
    forgetTimeline();
    continuing = false;
    padding = false;
    restarted = false;
    staleDrops = 0;
    awaitingFill = false;
    openPadEnd = UINT64_MAX;
    haveSettled = false;
    delivered = false;
}

// --- deliveries --------------------------------------------------------------

void CycleAligner::noteTime(std::uint64_t now) {
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    // A clock that steps back is held where it was.
    now_ = std::max(now_, now);
}

void CycleAligner::push(Side& side, const float* samples, std::size_t frames, std::uint64_t nowUsec) {
    noteTime(nowUsec);
    side.noteDelivery(now_, runGapUsec_);
    // Both sides went quiet together (the server stalled) and this one is
    // back: they keep the frame-for-frame pairing they had, as plain
    // clients of the two sources do, while the server's catch-up settles.
    Side& other = &side == &mic_ ? tap_ : mic_;
    if (haveCursor_ && !side.padding && !other.padding && side.runStart == now_ && side.quietBeforeRun > runGapUsec_ &&
        other.delivered && now_ - other.lastPush > runGapUsec_ && mic_.haveBase && tap_.haveBase) {
        learning_ = true;
        learntAt_ = now_ + learnUsec_;
        pairing_ = (mic_.headPosition - static_cast<std::int64_t>(mic_.fill)) -
                   (tap_.headPosition - static_cast<std::int64_t>(tap_.fill));
        mic_.learnAnew();
        tap_.learnAnew();
    }
    // Back after the cycles went on without it: where its frames belong is
    // found anew (the stream may have kept them, or captured nothing while
    // its source was suspended).
    if (side.padding) {
        side.padding = false;
        side.haveSettled = false;
        side.forgetTimeline();
        learning_ = false;
    }
    if (side.restarted) {
        side.restarted = false;
        learning_ = false;
        if (side.haveBase && !side.padding) {
            // Where the new stream's first frame falls on the old timeline.
            const double first = static_cast<double>(now_) - static_cast<double>(frames) * usecPerFrame_;
            const double expected = side.base() + side.bias + static_cast<double>(side.position) * usecPerFrame_;
            // Within a fragment the first arrival cannot tell a gap from a
            // delivery phase: the new stream then simply follows the old.
            std::int64_t gap = std::llround((first - expected) / usecPerFrame_);
            if (static_cast<double>(std::llabs(gap)) * usecPerFrame_ <= startSlackUsec_) gap = 0;
            if (gap > static_cast<std::int64_t>(toleranceFrames_)) {
                report(side, gap, side.frames());
                side.push(nullptr, static_cast<std::size_t>(gap));
            } else if (gap < -static_cast<std::int64_t>(toleranceFrames_)) {
                const auto overlap = std::min(frames, static_cast<std::size_t>(-gap));
                report(side, -static_cast<std::int64_t>(overlap), side.frames());
                if (samples != nullptr) samples += overlap * side.channels;
                frames -= overlap;
            }
        } else {
            side.forgetTimeline();
        }
    }
    side.push(samples, frames);
    side.noteArrival(now_, usecPerFrame_);
}

void CycleAligner::pushMic(const float* samples, std::size_t frames, std::uint64_t nowUsec) {
    push(mic_, samples, frames, nowUsec);
}

void CycleAligner::pushTap(const float* samples, std::size_t frames, std::uint64_t nowUsec) {
    push(tap_, samples, frames, nowUsec);
}

void CycleAligner::restartMic() { mic_.restarted = true; }
void CycleAligner::restartTap() { tap_.restarted = true; }

void CycleAligner::reset() {
    mic_.clear();
    tap_.clear();
    started_ = false;
    now_ = 0;
    haveCursor_ = false;
    learning_ = false;
    cursor_ = 0;
    outputFrames_ = 0;
    reported_.clear();
}

// --- judging the sides ------------------------------------------------------

bool CycleAligner::hasStopped(const Side& behind, const Side& ahead) const {
    const std::uint64_t quiet = now_ - lastPush(behind);
    // When the side ahead came back from a quiet spell of its own after the
    // side behind last delivered, both were quiet together (the server
    // stalled): the side behind is only late with its backlog until it has
    // been quiet a while longer than that.
    std::uint64_t shared = 0;
    if (ahead.delivered && runStart(ahead) > lastPush(behind)) shared = ahead.quietBeforeRun;
    return quiet >= shared + settleUsec_;
}

bool CycleAligner::isJoining(const Side& side) const {
    // A side that has just started, or come back after the cycles went on
    // without it, may still be delivering what its server held back; where
    // its frames belong is judged once that is over.
    return side.delivered && !side.haveSettled && now_ - side.runStart < joinUsec_;
}

// How far a side may fall behind the other before that counts as drift
// rather than the ordinary unevenness of bursts: a couple of cycles, or of
// its largest bursts when it delivers in bigger pieces than a cycle.
std::size_t CycleAligner::burstAllowance(const Side& side) const {
    // One freak burst (a backlog delivered after a pause) must not make
    // the allowance, and with it the wait for a stalled side, huge.
    std::size_t burst = std::min(side.largestBurst, largestCountedBurst_);
    return 2 * std::max<std::size_t>(cycleFrames_, burst);
}

double CycleAligner::headTime(const Side& side) const {
    return side.base() + side.bias +
           (static_cast<double>(side.headPosition) - static_cast<double>(side.fill)) * usecPerFrame_;
}

std::int64_t CycleAligner::offsetFrames(const Side& side) const {
    return std::llround((headTime(side) - cursor_) / usecPerFrame_);
}

// --- corrections -------------------------------------------------------------

void CycleAligner::report(const Side& side, std::int64_t frames, std::size_t later) {
    if (frames == 0) return;
    const std::uint64_t at = outputFrames_ + later;
    const Source source = &side == &mic_ ? Source::microphone : Source::systemAudio;
    auto& total = frames > 0 ? (source == Source::microphone ? corrections_.micPadded : corrections_.tapPadded)
                             : (source == Source::microphone ? corrections_.micDropped : corrections_.tapDropped);
    total += static_cast<std::uint64_t>(frames > 0 ? frames : -frames);
    Side& s = &side == &mic_ ? mic_ : tap_;
    const bool continues = frames > 0 && s.openPadEnd == at;
    s.openPadEnd = frames > 0 ? at + static_cast<std::uint64_t>(frames) : UINT64_MAX;
    // Padding that goes on from one cycle to the next is one gap.
    if (!reported_.empty()) {
        Correction& last = reported_.back();
        const bool sameKind = last.source == source && (last.frames > 0) == (frames > 0);
        const bool adjoining = last.frames > 0 && last.outputFrame + static_cast<std::uint64_t>(last.frames) == at;
        if (sameKind && (adjoining || reported_.size() >= kMaxReported)) {
            last.frames += frames;
            return;
        }
    }
    // Past the cap, only the totals count it.
    if (reported_.size() < kMaxReported) reported_.push_back({source, frames, at, continues});
}

std::vector<CycleAligner::Correction> CycleAligner::takeCorrections() {
    std::vector<Correction> taken;
    taken.swap(reported_);
    reported_.reserve(kMaxReported);
    return taken;
}

void CycleAligner::dropCrossfaded(Side& side, std::size_t frames) {
    const std::size_t k = crossfadeFrames_;
    const std::size_t have = side.frames();
    const std::uint32_t ch = side.channels;
    if (have >= frames + k) {
        float* f = side.front();
        for (std::size_t i = 0; i < k; ++i) {
            const float w = rampUp(i, k);
            for (std::uint32_t c = 0; c < ch; ++c) {
                float& kept = f[(frames + i) * ch + c];
                // Out of what would have come next (continuing the last
                // frame handed out), or out of silence after padding.
                const float before = side.continuing ? f[i * ch + c] : 0.0f;
                kept = before * (1.0f - w) + kept * w;
            }
        }
    } else {
        frames = std::min(frames, have);
    }
    side.drop(frames);
    report(side, -static_cast<std::int64_t>(frames));
    // Everything it delivers placed before the cursor, again and again: its
    // timeline is wrong (no stream runs ahead of its own arrivals for long),
    // so it is found anew.
    side.staleDrops = side.frames() == 0 ? side.staleDrops + 1 : 0;
    if (side.staleDrops >= kStaleDropsToForget) {
        side.staleDrops = 0;
        side.forgetTimeline();
    }
}

void CycleAligner::fillHole(Side& side, std::size_t frames) {
    const std::size_t k = crossfadeFrames_;
    const std::size_t have = side.frames();
    const std::uint32_t ch = side.channels;
    float* f = side.front();
    if (frames <= silenceHoleFrames_ && side.continuing) {
        // A short hole: the next `frames` frames twice, the first time
        // continuing what went out, crossfaded into the second. The side
        // waits (and with it the cycles) until it holds that much.
        side.awaitingFill = have < frames + k;
        if (side.awaitingFill) return;
        scratch_.assign(f, f + (frames + k) * ch);
        for (std::size_t i = 0; i < k; ++i) {
            const float w = rampUp(i, k);
            for (std::uint32_t c = 0; c < ch; ++c) {
                float& out = scratch_[(frames + i) * ch + c];
                out = out * (1.0f - w) + f[i * ch + c] * w;
            }
        }
        // The first k frames are replaced by the crossfade's end.
        side.head += k * ch;
        side.prepend(scratch_.data(), frames + k);
        side.fill -= k;
    } else {
        // Silence, faded out of what went out and into what follows.
        const std::size_t fade = std::min(k, have);
        scratch_.assign(frames * ch, 0.0f);
        if (side.continuing) {
            for (std::size_t i = 0; i < std::min(fade, frames); ++i) {
                for (std::uint32_t c = 0; c < ch; ++c) scratch_[i * ch + c] = f[i * ch + c] * (1.0f - rampUp(i, fade));
            }
        }
        for (std::size_t i = 0; i < fade; ++i) {
            for (std::uint32_t c = 0; c < ch; ++c) f[i * ch + c] *= rampUp(i, fade);
        }
        side.prepend(scratch_.data(), frames);
    }
    report(side, static_cast<std::int64_t>(frames));
}

void CycleAligner::reconcile(Side& side) {
    side.awaitingFill = false;
    if (!haveCursor_ || side.frames() == 0 || !side.haveBase || isJoining(side)) return;
    const std::int64_t offset = offsetFrames(side);
    if (static_cast<std::size_t>(std::llabs(offset)) <= toleranceFrames_) return;
    if (offset < 0) {
        dropCrossfaded(side, static_cast<std::size_t>(-offset));
    } else {
        fillHole(side, static_cast<std::size_t>(offset));
    }
}

// --- cycles ------------------------------------------------------------------

bool CycleAligner::nextCycle(std::vector<float>& mic, std::vector<float>& tap) {
    const std::size_t c = cycleFrames_;
    // A side still joining holds back the first cycle, and is left out of
    // the others (padded like a stopped side) until it has settled.
    for (Side* side : {&mic_, &tap_}) {
        if (side->delivered && !side->haveSettled && !isJoining(*side)) side->haveSettled = true;
    }
    if (!haveCursor_) {
        if (isJoining(mic_) || isJoining(tap_)) return false;
        const bool micHas = mic_.frames() >= c && mic_.haveBase;
        const bool tapHas = tap_.frames() >= c && tap_.haveBase;
        if (!micHas && !tapHas) return false;
        if (micHas != tapHas && !readyWithout(micHas ? mic_ : tap_, micHas ? tap_ : mic_)) return false;
        // The first cycle starts with the earlier side; the later one gets
        // a hole before its first frame, unless the two came close enough
        // to have started together.
        if (micHas && tapHas && std::abs(headTime(tap_) - headTime(mic_)) <= startSlackUsec_) {
            learning_ = true;
            learntAt_ = now_ + learnUsec_;
            pairing_ = (mic_.headPosition - static_cast<std::int64_t>(mic_.fill)) -
                       (tap_.headPosition - static_cast<std::int64_t>(tap_.fill));
        }
        cursor_ = micHas && tapHas ? std::min(headTime(mic_), headTime(tap_)) : headTime(micHas ? mic_ : tap_);
        haveCursor_ = true;
    }
    if (learning_ && (now_ >= learntAt_ || !mic_.haveBase || !tap_.haveBase)) {
        // The pairing learnt stays: a delivery phase under load can look
        // like a start several milliseconds apart, and plain clients of the
        // two sources pair frame for frame too.
        learning_ = false;
    }
    if (learning_) {
        tap_.bias = mic_.base() - tap_.base() + static_cast<double>(pairing_) * usecPerFrame_;
    } else {
        reconcile(mic_);
        reconcile(tap_);
    }
    const bool micReady = mic_.frames() >= c && !isJoining(mic_) && !mic_.awaitingFill;
    const bool tapReady = tap_.frames() >= c && !isJoining(tap_) && !tap_.awaitingFill;
    if (micReady && !tapReady && !readyWithout(mic_, tap_)) return false;
    if (tapReady && !micReady && !readyWithout(tap_, mic_)) return false;
    if (!micReady && !tapReady) return false;

    std::size_t micPadded = 0;
    std::size_t tapPadded = 0;
    if (micReady) {
        micPadded = mic_.take(mic, c);
    } else {
        mic.assign(c * mic_.channels, 0.0f);
        micPadded = c;
        mic_.continuing = false;
        mic_.padding = mic_.delivered && !isJoining(mic_);
        learning_ = learning_ && !mic_.padding;
    }
    if (tapReady) {
        tapPadded = tap_.take(tap, c);
    } else {
        tap.assign(c, 0.0f);
        tapPadded = c;
        tap_.continuing = false;
        tap_.padding = tap_.delivered && !isJoining(tap_);
        learning_ = learning_ && !tap_.padding;
    }
    report(mic_, static_cast<std::int64_t>(micPadded));
    report(tap_, static_cast<std::int64_t>(tapPadded));
    outputFrames_ += c;
    cursor_ += static_cast<double>(c) * usecPerFrame_;
    // Follow the microphone's clock (or the system audio's while the
    // microphone is padded); a larger step is a correction's job.
    Side* lead = micPadded == 0 && mic_.haveBase ? &mic_ : (tapPadded == 0 && tap_.haveBase ? &tap_ : nullptr);
    // While the pairing is learnt the cursor goes wherever the microphone's
    // timeline is found to be (a stalled server's loss moves both sides).
    if (lead != nullptr) {
        const double there = headTime(*lead);
        if (learning_ || std::abs(there - cursor_) <= static_cast<double>(toleranceFrames_) * usecPerFrame_) {
            cursor_ = there;
        }
    }
    return true;
}

bool CycleAligner::readyWithout(const Side& ready, const Side& other) const {
    // A side that is joining is waited for: it has frames on the way, and
    // its joining spell is short.
    if (isJoining(other)) return false;
    // Otherwise wait while the ready side is ahead by less than twice the
    // allowance for uneven bursts, and while the other may only be late
    // (see hasStopped); then go on without it.
    return ready.frames() >= cycleFrames_ + 2 * burstAllowance(other) && hasStopped(other, ready);
}

} // namespace velko::audio

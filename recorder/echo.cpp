#include "recorder/echo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velko::recorder {
namespace {

// The rate the canceller runs at for a stream at `rate`: the same where the
// canceller takes it, else 48 kHz (or 16 kHz for narrow streams).
int cancellerRateFor(double rate) {
    const auto whole = static_cast<int>(rate);
    if (static_cast<double>(whole) == rate && EchoCanceller::nativeRate(whole)) return whole;
    return rate < 24000.0 ? 16000 : 48000;
}

// A sample the canceller may take: not-a-number and infinities would
// poison its filter for good.
float finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// A move of the echo path larger than this is a new path (another device):
// the canceller starts afresh rather than unlearn the old one.
constexpr int kNewPathMs = 20;
// Estimates that agree within this confirm each other.
constexpr int kAgreeMs = 1;
// A canceller that starts on a path first learns it from this much of the
// audio already heard, so that it does not start from nothing once the
// delay is known.
constexpr int kReplayMs = 1500;

} // namespace

std::unique_ptr<EchoStage> EchoStage::make(double rate) {
    if (!EchoCanceller::available() || !std::isfinite(rate) || rate < 1000.0 || rate > 1536000.0) return nullptr;
    const int cancellerRate = cancellerRateFor(rate);
    auto canceller = EchoCanceller::make(cancellerRate);
    if (canceller == nullptr) return nullptr;
    std::unique_ptr<Resampler> toCanceller;
    std::unique_ptr<Resampler> back;
    if (static_cast<double>(cancellerRate) != rate) {
        toCanceller = Resampler::make(rate, cancellerRate);
        back = Resampler::make(cancellerRate, rate);
        if (toCanceller == nullptr || back == nullptr) return nullptr;
    }
    return std::unique_ptr<EchoStage>(
        new EchoStage(rate, cancellerRate, std::move(canceller), std::move(toCanceller), std::move(back)));
}

EchoStage::EchoStage(double rate, int cancellerRate, std::unique_ptr<EchoCanceller> canceller,
                     std::unique_ptr<Resampler> toCanceller, std::unique_ptr<Resampler> back)
    : rate_(rate), cancellerRate_(cancellerRate), canceller_(std::move(canceller)),
      toCanceller_(std::move(toCanceller)), back_(std::move(back)), estimator_(cancellerRate) {
    const std::size_t block = canceller_->blockFrames();
    reference_.assign(
        static_cast<std::size_t>(DelayEstimator::kMaxDelayMs + 50 + kReplayMs) * cancellerRate / 1000 + block, 0.0f);
    heard_.assign(reference_.size(), 0.0f);
    blockMic_.assign(block, 0.0f);
    blockRef_.assign(block, 0.0f);
    blockOut_.assign(block, 0.0f);
    replayMic_.assign(block, 0.0f);
    replayRef_.assign(block, 0.0f);
    replayOut_.assign(block, 0.0f);
}

std::optional<double> EchoStage::delayMs() const {
    if (!delay_) return std::nullopt;
    return static_cast<double>(*delay_) * 1000.0 / cancellerRate_;
}

std::optional<double> EchoStage::takeNotice() {
    auto notice = notice_;
    notice_.reset();
    return notice;
}

void EchoStage::process(const float* mic, const float* tap, std::size_t frames, std::vector<float>& outMic,
                        std::vector<float>& outTap) {
    tapReady_.insert(tapReady_.end(), tap, tap + frames);
    framesIn_ += static_cast<std::int64_t>(frames);
    if (toCanceller_ != nullptr) {
        convMic_.clear();
        convTap_.clear();
        toCanceller_->process(mic, tap, frames, convMic_, convTap_);
        atCancellerRate(convMic_.data(), convTap_.data(), convMic_.size());
    } else {
        atCancellerRate(mic, tap, frames);
    }
    emitReady(outMic, outTap);
}

void EchoStage::drain(std::vector<float>& outMic, std::vector<float>& outTap) {
    if (toCanceller_ != nullptr) {
        convMic_.clear();
        convTap_.clear();
        toCanceller_->drain(convMic_, convTap_);
        atCancellerRate(convMic_.data(), convTap_.data(), convMic_.size());
    }
    if (fill_ > 0) {
        // The last, partial block: padded with silence, cut back after.
        const std::size_t keep = fill_;
        std::fill(blockMic_.begin() + static_cast<std::ptrdiff_t>(fill_), blockMic_.end(), 0.0f);
        std::fill(blockRef_.begin() + static_cast<std::ptrdiff_t>(fill_), blockRef_.end(), 0.0f);
        fill_ = blockMic_.size();
        runBlock();
        const std::size_t drop = blockMic_.size() - keep;
        if (back_ == nullptr) micReady_.resize(micReady_.size() - drop);
    }
    if (back_ != nullptr) back_->drain(micReady_, backScratch_);
    // The microphone gets exactly the tap's length: resampling rounds.
    micReady_.resize(tapReady_.size(), 0.0f);
    emitReady(outMic, outTap);
}

void EchoStage::atCancellerRate(const float* mic, const float* tap, std::size_t frames) {
    const std::size_t block = blockMic_.size();
    std::size_t done = 0;
    while (done < frames) {
        // Up to the end of the current block.
        const std::size_t n = std::min(frames - done, block - fill_);
        for (std::size_t i = 0; i < n; ++i) {
            reference_[referenceHead_] = finite(tap[done + i]);
            heard_[referenceHead_] = blockMic_[fill_ + i] = finite(mic[done + i]);
            referenceHead_ = referenceHead_ + 1 == reference_.size() ? 0 : referenceHead_ + 1;
            blockRef_[fill_ + i] = delayed(1);
        }
        const auto found = estimator_.push(tap + done, blockMic_.data() + fill_, n);
        fill_ += n;
        done += n;
        ringFrames_ += n;
        if (found) onEstimate(*found);
        if (fill_ == block) runBlock();
    }
}

float EchoStage::delayed(std::size_t age) const {
    const std::size_t ring = reference_.size();
    const std::size_t back =
        delay_ ? static_cast<std::size_t>(std::max<long>(0, *delay_ - kMarginMs * cancellerRate_ / 1000)) : 0;
    // Before the stream began nothing played.
    if (age + back > ringFrames_) return 0.0f;
    return reference_[(referenceHead_ + 2 * ring - age - back) % ring];
}

void EchoStage::learnHeard() {
    // The blocks just before the current one, oldest first; then the
    // current block's reference again, at the new delay. The ring holds the
    // longest delay and the replay besides, so the microphone's history is
    // the limit; early in the stream that reaches back to its start, where
    // the canceller also learns the microphone without echo, as it would
    // have had it run from the start.
    const std::size_t block = blockMic_.size();
    const std::size_t ring = reference_.size();
    const std::size_t wanted = static_cast<std::size_t>(kReplayMs) * cancellerRate_ / 1000;
    const std::size_t blocks = std::min<std::uint64_t>(wanted, ringFrames_ - fill_) / block;
    for (std::size_t b = blocks; b > 0; --b) {
        const std::size_t age = fill_ + b * block; // of the block's first frame
        for (std::size_t i = 0; i < block; ++i) {
            replayMic_[i] = heard_[(referenceHead_ + ring - (age - i)) % ring];
            replayRef_[i] = delayed(age - i);
        }
        canceller_->process(replayRef_.data(), replayMic_.data(), replayOut_.data());
    }
    for (std::size_t i = 0; i < fill_; ++i) blockRef_[i] = delayed(fill_ - i);
}

void EchoStage::onEstimate(long frames) {
    const long agree = static_cast<long>(kAgreeMs) * cancellerRate_ / 1000;
    const bool confirmed = candidate_ && std::labs(*candidate_ - frames) <= agree;
    candidate_ = frames;
    const bool inUse = delay_ && std::labs(*delay_ - frames) <= agree;
    // Quick estimates while the path is unknown or seems to have moved.
    estimator_.setQuick(!inUse);
    if (!confirmed || inUse) return;
    const bool newPath = !delay_ || std::labs(*delay_ - frames) > static_cast<long>(kNewPathMs) * cancellerRate_ / 1000;
    if (delay_ && newPath) {
        // Another path: what the filter learnt belongs to the old one.
        if (auto fresh = EchoCanceller::make(cancellerRate_)) canceller_ = std::move(fresh);
    }
    delay_ = frames;
    estimator_.setQuick(false);
    if (newPath) {
        learnHeard();
        const auto minute = static_cast<std::int64_t>(60.0 * rate_);
        if (!lastNotice_ || framesIn_ - *lastNotice_ >= minute) {
            lastNotice_ = framesIn_;
            notice_ = delayMs();
        }
    }
}

void EchoStage::runBlock() {
    fill_ = 0;
    if (delay_) {
        canceller_->process(blockRef_.data(), blockMic_.data(), blockOut_.data());
    } else {
        // No echo path found yet: the microphone as it is.
        std::copy(blockMic_.begin(), blockMic_.end(), blockOut_.begin());
    }
    if (back_ != nullptr) {
        back_->process(blockOut_.data(), blockOut_.data(), blockOut_.size(), micReady_, backScratch_);
        backScratch_.clear();
    } else {
        micReady_.insert(micReady_.end(), blockOut_.begin(), blockOut_.end());
    }
}

void EchoStage::emitReady(std::vector<float>& outMic, std::vector<float>& outTap) {
    const std::size_t n = std::min(micReady_.size(), tapReady_.size());
    if (n == 0) return;
    outMic.insert(outMic.end(), micReady_.begin(), micReady_.begin() + static_cast<std::ptrdiff_t>(n));
    outTap.insert(outTap.end(), tapReady_.begin(), tapReady_.begin() + static_cast<std::ptrdiff_t>(n));
    micReady_.erase(micReady_.begin(), micReady_.begin() + static_cast<std::ptrdiff_t>(n));
    tapReady_.erase(tapReady_.begin(), tapReady_.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace velko::recorder

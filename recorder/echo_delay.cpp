#include "recorder/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velko::recorder {
namespace {

// Four seconds of history (a power of two at kRate), correlated every
// quarter second with zero padding, so that no lag wraps onto another.
constexpr std::size_t kWindow = 16384;
constexpr std::size_t kTransform = 2 * kWindow;
// From 1 s of history on (the rest of the window is silence then): the
// second of two agreeing estimates comes 1.25 s into far-end speech, and
// the canceller has to wait for it.
constexpr std::size_t kFirstEstimate = DelayEstimator::kRate;
// Below this mean square the reference counts as silent: nothing played,
// nothing to find.
constexpr double kActiveReference = 1e-6;
// The peak over the mean magnitude of the correlation: noise alone stays
// under 6, a clear echo reaches 20 and more.
constexpr double kClearPeak = 10.0;

} // namespace

void fft(std::vector<std::complex<float>>& data, bool inverse) {
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<float> wf(w);
                const std::complex<float> u = data[i + k];
                const std::complex<float> v = data[i + k + len / 2] * wf;
                data[i + k] = u + v;
                data[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

DelayEstimator::DelayEstimator(int rate)
    : factor_(std::max(1, rate / kRate)), ref_(kWindow), mic_(kWindow), a_(kTransform), b_(kTransform) {
    // A windowed sinc with its cut at 1.8 kHz, computed only at the output
    // instants.
    const int length = 8 * factor_ + 1;
    taps_.resize(static_cast<std::size_t>(length));
    const double cut = 1800.0 / (kRate * factor_);
    double sum = 0.0;
    for (int i = 0; i < length; ++i) {
        const double x = i - (length - 1) / 2.0;
        const double sinc = x == 0 ? 2 * cut : std::sin(2 * std::numbers::pi * cut * x) / (std::numbers::pi * x);
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (length - 1));
        taps_[static_cast<std::size_t>(i)] = static_cast<float>(sinc * window);
        sum += sinc * window;
    }
    for (auto& t : taps_) t = static_cast<float>(t / sum);
    refHistory_.assign(2 * taps_.size(), 0.0f);
    micHistory_.assign(2 * taps_.size(), 0.0f);
}

std::optional<long> DelayEstimator::push(const float* reference, const float* mic, std::size_t frames) {
    std::optional<long> result;
    const std::size_t length = taps_.size();
    for (std::size_t i = 0; i < frames; ++i) {
        // Each sample is written twice, so that the filter's window is
        // always one contiguous run of the history.
        // Not-a-number would spoil four seconds of estimates.
        refHistory_[head_] = refHistory_[head_ + length] = std::isfinite(reference[i]) ? reference[i] : 0.0f;
        micHistory_[head_] = micHistory_[head_ + length] = std::isfinite(mic[i]) ? mic[i] : 0.0f;
        head_ = head_ + 1 == length ? 0 : head_ + 1;
        if (++phase_ < static_cast<std::size_t>(factor_)) continue;
        phase_ = 0;
        const float* rh = refHistory_.data() + head_;
        const float* mh = micHistory_.data() + head_;
        float r = 0.0f;
        float m = 0.0f;
        for (std::size_t k = 0; k < length; ++k) {
            r += taps_[k] * rh[k];
            m += taps_[k] * mh[k];
        }
        ref_[written_ % kWindow] = r;
        mic_[written_ % kWindow] = m;
        ++written_;
        if (++sinceEstimate_ >= hop_ && written_ >= kFirstEstimate) {
            sinceEstimate_ = 0;
            if (auto found = estimate()) result = *found * factor_;
        }
    }
    return result;
}

std::optional<long> DelayEstimator::estimate() {
    double energy = 0.0;
    for (float r : ref_) energy += static_cast<double>(r) * r;
    if (energy / kWindow < kActiveReference) {
        quality_ = 0.0;
        return std::nullopt;
    }
    // Oldest sample first, zero padded.
    const std::size_t start = written_ % kWindow;
    for (std::size_t i = 0; i < kWindow; ++i) {
        a_[i] = ref_[(start + i) % kWindow];
        b_[i] = mic_[(start + i) % kWindow];
    }
    std::fill(a_.begin() + kWindow, a_.end(), 0.0f);
    std::fill(b_.begin() + kWindow, b_.end(), 0.0f);
    fft(a_, false);
    fft(b_, false);
    // Whitened cross-spectrum, mic against reference; only the band the
    // filter passed.
    const auto lowBin = static_cast<std::size_t>(100.0 * kTransform / kRate);
    const auto highBin = static_cast<std::size_t>(1800.0 * kTransform / kRate);
    for (std::size_t k = 0; k < kTransform; ++k) {
        const std::size_t f = std::min(k, kTransform - k);
        if (f < lowBin || f > highBin) {
            a_[k] = 0.0f;
            continue;
        }
        const std::complex<float> cross = b_[k] * std::conj(a_[k]);
        const float magnitude = std::abs(cross);
        a_[k] = magnitude > 1e-20f ? cross / magnitude : std::complex<float>(0.0f);
    }
    fft(a_, true);
    const std::size_t maxLag = static_cast<std::size_t>(kMaxDelayMs) * kRate / 1000;
    std::size_t best = 0;
    double peak = 0.0;
    double sum = 0.0;
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        const double value = a_[lag].real();
        sum += std::abs(value);
        if (value > peak) {
            peak = value;
            best = lag;
        }
    }
    const double mean = sum / static_cast<double>(maxLag + 1);
    quality_ = mean > 0.0 ? peak / mean : 0.0;
    if (quality_ < kClearPeak) return std::nullopt;
    return static_cast<long>(best);
}

} // namespace velko::recorder

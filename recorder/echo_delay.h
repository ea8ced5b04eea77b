// How much later the microphone hears what the tap delivered: output
// latency, the room, input latency. Found by the phase transform of the
// cross-spectrum (GCC-PHAT) over the last few seconds of both channels,
// taken down to 4 kHz, where speech carries most of its energy and the
// transforms stay cheap. ioQueue only.
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

namespace velko::recorder {

class DelayEstimator {
public:
    // The rate at which the correlation runs.
    static constexpr int kRate = 4000;
    // Longest delay searched: Bluetooth paths reach half a second.
    static constexpr int kMaxDelayMs = 600;

    // `rate` is that of the frames pushed; a whole multiple of kRate.
    explicit DelayEstimator(int rate);

    // Adds frames of the reference (the tap) and of the microphone. Returns
    // a fresh estimate, in frames at `rate`, when one was made and the peak
    // stands out of the correlation; otherwise nothing.
    std::optional<long> push(const float* reference, const float* mic, std::size_t frames);

    // Estimates four times a second (quick) while a path is sought, twice
    // a second once one is in use.
    void setQuick(bool quick) { hop_ = quick ? kRate / 4 : kRate / 2; }

    // How far the last peak stood above the correlation's spread.
    double lastQuality() const { return quality_; }

private:
    void decimateInto(const float* in, std::size_t frames, std::vector<float>& phase, std::vector<float>& ring);
    std::optional<long> estimate();

    int factor_;
    std::vector<float> taps_;                    // the anti-alias low-pass
    std::vector<float> refHistory_, micHistory_; // the input the filter still needs
    std::size_t head_ = 0;                       // the oldest sample of the window
    std::size_t phase_ = 0;                      // input frames since the last output
    std::vector<float> ref_, mic_;               // ring buffers at kRate
    std::size_t written_ = 0;                    // samples at kRate ever written
    std::size_t sinceEstimate_ = 0;
    std::size_t hop_ = kRate / 4;
    std::vector<std::complex<float>> a_, b_;
    double quality_ = 0.0;
};

// In-place radix-2 transform; `inverse` without the 1/n scale.
void fft(std::vector<std::complex<float>>& data, bool inverse);

} // namespace velko::recorder

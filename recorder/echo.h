// The capture path's echo step: the microphone without the echo of what the
// computer played. The delay from the tap to the microphone is found here
// (DelayEstimator) and taken off the reference, so that the canceller's
// filter only has to cover the room's tail. The stream keeps its rate and
// its length; both channels come out a block (10 ms) later, together.
// ioQueue only.
#pragma once

#include "recorder/echo_cancel.h"
#include "recorder/echo_delay.h"
#include "recorder/resample.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velko::recorder {

class EchoStage {
public:
    // A stage for a stream at `rate`, or null when this build has no
    // canceller or cannot bring the rate to one it runs at.
    static std::unique_ptr<EchoStage> make(double rate);

    // Takes `frames` frames of both channels at the stream's rate and
    // appends what is ready to `outMic` and `outTap` (the same number of
    // frames to each; the tap unchanged).
    void process(const float* mic, const float* tap, std::size_t frames, std::vector<float>& outMic,
                 std::vector<float>& outTap);
    // Ends the input: appends everything held back, so that the output has
    // exactly as many frames as the input had.
    void drain(std::vector<float>& outMic, std::vector<float>& outTap);

    // The delay in use, in ms; nothing before an echo path was found.
    std::optional<double> delayMs() const;
    // A found or moved echo path to tell the host about (at most one a
    // minute of stream time): its delay in ms. Cleared by the call.
    std::optional<double> takeNotice();

    // Margin left to the canceller in front of the estimated delay.
    static constexpr int kMarginMs = 5;

private:
    EchoStage(double rate, int cancellerRate, std::unique_ptr<EchoCanceller> canceller,
              std::unique_ptr<Resampler> toCanceller, std::unique_ptr<Resampler> back);
    void atCancellerRate(const float* mic, const float* tap, std::size_t frames);
    void onEstimate(long frames);
    // The reference `age` frames before the ring's head (1: the newest),
    // taken back by the delay in use.
    float delayed(std::size_t age) const;
    // Teaches a canceller new to the path the audio already heard.
    void learnHeard();
    void runBlock();
    void emitReady(std::vector<float>& outMic, std::vector<float>& outTap);

    double rate_;
    int cancellerRate_;
    std::unique_ptr<EchoCanceller> canceller_;
    std::unique_ptr<Resampler> toCanceller_, back_;
    DelayEstimator estimator_;

    std::vector<float> reference_; // ring of the tap at the canceller's rate
    std::vector<float> heard_;     // ring of the microphone, in step with it
    std::size_t referenceHead_ = 0;
    std::uint64_t ringFrames_ = 0; // frames ever written to the rings
    std::vector<float> blockMic_, blockRef_, blockOut_;
    std::vector<float> replayMic_, replayRef_, replayOut_; // kept: the replay allocates nothing
    std::size_t fill_ = 0;

    std::optional<long> delay_;     // frames at the canceller's rate
    std::optional<long> candidate_; // the last estimate, awaiting its confirmation
    std::vector<float> convMic_, convTap_, backMic_, backScratch_;
    std::vector<float> micReady_, tapReady_; // at the stream's rate, awaiting output

    std::int64_t framesIn_ = 0;
    std::optional<std::int64_t> lastNotice_; // frame of the last notice
    std::optional<double> notice_;
};

} // namespace velko::recorder

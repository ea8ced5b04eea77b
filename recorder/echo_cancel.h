// Echo cancellation of the microphone against the system audio. The system
// channel is exactly what the computer played, so it is the canceller's
// reference. Behind this seam sits the adaptive filter of a canceller
// library; a build without one gets no canceller, and the recorder refuses
// "--echo-cancel on".
#pragma once

#include <cstddef>
#include <memory>

namespace velko::recorder {

class EchoCanceller {
public:
    EchoCanceller() = default;
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;
    virtual ~EchoCanceller() = default;

    // Whether this build has a canceller at all.
    static bool available();
    // Whether `rate` is one the canceller runs at without conversion.
    static bool nativeRate(int rate);
    // A canceller at a native rate, or null (no library, or a refusal).
    static std::unique_ptr<EchoCanceller> make(int rate);

    // Frames of one block; `process` takes exactly this many.
    virtual std::size_t blockFrames() const = 0;
    // One block: `reference` is the system audio, already delayed so that
    // its echo reaches `mic` at most a few milliseconds later; `out` gets
    // the microphone without that echo. `out` may be `mic`.
    virtual void process(const float* reference, const float* mic, float* out) = 0;
};

} // namespace velko::recorder

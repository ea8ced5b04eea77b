// What the recorder's audio is judged against: a plain client (parec)
// recording one source in the same run, and the measures that compare the
// two (beep onsets, discontinuities of a pure tone).
#pragma once

#include "tests/e2e/sound_server.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velko::e2e {

// Mono s16le bytes as floats in -1..1.
std::vector<float> decodeMonoS16le(const std::string& bytes);

// Where short beeps begin: the first sample that is not silent after 50 ms
// of silence (the null sinks add no noise).
std::vector<std::size_t> beepOnsets(const std::vector<float>& samples);

// Places where a pure tone of `frequency` Hz is broken: the residual of the
// tone's two-sample predictor (x[n] − 2 cos ω x[n−1] + x[n−2], zero for any
// phase and level of that tone) goes above `threshold`. Breaks within 10 ms
// of each other count once; so does the tone starting or stopping. The
// first `skip` samples are passed over (a stream's first moments).
std::size_t toneBreaks(const std::vector<float>& samples, double frequency, std::size_t skip = 0, double rate = 48000,
                       double threshold = 0.02);

// A plain client recording one source (48 kHz mono s16le) into a file,
// for comparison.
class Reference {
public:
    Reference(const SoundServer& server, const std::string& source);
    ~Reference();
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    // Stops the client and returns what it recorded.
    std::vector<float> stop();

private:
    std::string path_;
    std::optional<testing::ChildProcess> child_;
};

// A tone of `frequency` Hz at half scale into `sink` for `seconds`.
testing::ChildProcess playTone(const SoundServer& server, const std::string& sink, double frequency, double seconds);

// 10 ms beeps every 250 ms, `count` of them, into `sink`.
testing::ChildProcess playBeeps(const SoundServer& server, const std::string& sink, int count = 16);

} // namespace velko::e2e

// How long the echo step takes to converge, counted the same way offline
// and live: in seconds of the stream from the far end's first sound (pauses
// count: the listener waits through them too) to the start of the first
// half-second window after which every window with echo in it has its echo
// reduced by at least kConvergedDb, or has the output within 3 dB of the
// microphone's own noise floor (a quiet word's echo cannot be taken 20 dB
// below a floor the canceller leaves alone). One late window short of that
// puts the point after it: a relapse is not convergence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velko::bench {

constexpr double kConvergedDb = 20.0;

struct EchoWindow {
    double at;    // seconds of stream since the far end's first sound
    double erle;  // dB
    bool atFloor; // the output no more than 3 dB above the noise floor
};

inline double convergedSeconds(const std::vector<EchoWindow>& windows) {
    double at = NAN;
    for (auto it = windows.rbegin(); it != windows.rend() && (it->erle >= kConvergedDb || it->atFloor); ++it)
        at = it->at;
    return at;
}

// When the full depth is reached: the first window from which the median
// of the next two seconds' windows (the lower of the middle two) comes within 3 dB of `lateMedian`, the
// median once the canceller had 3 s of far-end sound.
inline double withinOfLate(const std::vector<EchoWindow>& windows, double lateMedian) {
    for (std::size_t i = 0; i + 4 <= windows.size(); ++i) {
        std::vector<double> next;
        for (std::size_t k = i; k < i + 4; ++k) next.push_back(windows[k].erle);
        std::sort(next.begin(), next.end());
        if (next[1] >= lateMedian - 3) return windows[i].at;
    }
    return NAN;
}

} // namespace velko::bench

// The live run's measurements, from what the run recorded on one sound
// server at the same time:
//   RAW.s16   the recorder without the echo step (stereo: microphone, tap)
//   OURS.s16  the recorder with it (stereo)
//   SERVER.s16  the server's own canceller's source (mono), or "-"
//   OTHER.s16   optionally, another build of the recorder with the echo
//               step, recorded in the same run (stereo)
// and the run's schedule, in seconds from the far end's first sound: the
// far end alone until NEAR_FROM, then both until FAR_UNTIL, then the near
// end alone until the end.
//   echo_cancel_compare RAW OURS SERVER NEAR_FROM FAR_UNTIL [DELAY_MS [OTHER]]
//   echo_cancel_compare --delay RAW   the echo's delay in RAW alone, in ms
// The recordings start at different moments; each is aligned on the raw
// recording by cross-correlation (the tap channels are the same signal; the
// server's output is the microphone without most of the echo).
#include "bench/echo-cancel/convergence.h"
#include "recorder/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kWindow = kRate / 2;

std::vector<float> channel(const std::string& path, int channels, int which) {
    std::vector<float> out;
    if (path == "-") return out;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frames = bytes.size() / (2 * static_cast<std::size_t>(channels));
    out.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + 2 * (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(which)),
                    2);
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

// The lag of `b` against `a` (b[i + lag] matches a[i]), searched within
// +-`range` frames, by the phase transform of their cross-spectrum over the
// first 30 s.
long lagOf(const std::vector<float>& a, const std::vector<float>& b, long range) {
    const std::size_t span = std::min<std::size_t>({a.size(), b.size(), static_cast<std::size_t>(30 * kRate)});
    std::size_t n = 1;
    while (n < 2 * span) n <<= 1;
    std::vector<std::complex<float>> fa(n), fb(n);
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(span), fa.begin());
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(span), fb.begin());
    velko::recorder::fft(fa, false);
    velko::recorder::fft(fb, false);
    for (std::size_t k = 0; k < n; ++k) {
        const auto c = fb[k] * std::conj(fa[k]);
        const float m = std::abs(c);
        fa[k] = m > 1e-20f ? c / m : 0.0f;
    }
    velko::recorder::fft(fa, true);
    long best = 0;
    float peak = -1e30f;
    for (long lag = -range; lag <= range; ++lag) {
        const float v = fa[static_cast<std::size_t>((lag + static_cast<long>(n)) % static_cast<long>(n))].real();
        if (v > peak) {
            peak = v;
            best = lag;
        }
    }
    return best;
}

// `x` moved so that its frame i matches the raw recording's frame i.
std::vector<float> shifted(const std::vector<float>& x, long lag, std::size_t length) {
    std::vector<float> y(length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j >= 0 && j < static_cast<long>(x.size())) y[i] = x[static_cast<std::size_t>(j)];
    }
    return y;
}

// Never below the 16-bit stream's quantisation noise: a window the
// canceller turned into digital silence counts as reduced to that floor.
double energy(const std::vector<float>& x, std::size_t from, std::size_t n) {
    double e = static_cast<double>(n) / (12.0 * 32768.0 * 32768.0);
    for (std::size_t i = from; i < from + n && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Figures {
    double erleMedian, erle10, convergedS, fullS, nearAloneDb, doubleTalkDb;
};

// ERLE in far-end-alone windows with sound on the tap, after 3 s of it;
// convergence as in the offline benchmark (convergence.h); the near end's level change
// alone; and in double talk, the output against the raw microphone less the
// echo that the far-alone windows showed (a lower bound of what is kept).
Figures measure(const std::vector<float>& raw, const std::vector<float>& tap, const std::vector<float>& out,
                std::size_t start, std::size_t nearFrom, std::size_t farUntil) {
    Figures f{};
    std::vector<velko::bench::EchoWindow> windows;
    std::vector<double> late;
    double heard = 0;
    const double tapLevel = energy(tap, start, nearFrom - start) / static_cast<double>(nearFrom - start);
    // The microphone's noise floor: its median window before the far end
    // starts (none there: no window counts as at the floor).
    std::vector<double> before;
    for (std::size_t w = 0; w + kWindow <= start; w += kWindow) before.push_back(energy(raw, w, kWindow));
    const double floor = before.empty() ? 0.0 : percentile(before, 0.5);
    for (std::size_t w = start; w + kWindow <= nearFrom; w += kWindow) {
        if (energy(tap, w, kWindow) / kWindow < 0.1 * tapLevel) continue;
        const double left = energy(out, w, kWindow);
        const double erle = 10 * std::log10(energy(raw, w, kWindow) / left);
        windows.push_back({static_cast<double>(w - start) / kRate, erle, left <= 2 * floor});
        if (heard >= 3.0) late.push_back(erle);
        heard += 0.5;
    }
    f.erleMedian = percentile(late, 0.5);
    f.erle10 = percentile(late, 0.1);
    f.convergedS = velko::bench::convergedSeconds(windows);
    f.fullS = velko::bench::withinOfLate(windows, f.erleMedian);
    auto change = [&](std::size_t from, std::size_t to) {
        std::vector<double> v;
        const double level = energy(raw, from, to - from) / static_cast<double>(to - from);
        for (std::size_t w = from; w + kWindow <= to; w += kWindow) {
            const double r = energy(raw, w, kWindow);
            if (r / kWindow < 0.1 * level) continue;
            v.push_back(10 * std::log10(energy(out, w, kWindow) / r));
        }
        return percentile(v, 0.5);
    };
    f.nearAloneDb = change(farUntil + kRate, raw.size() - kRate);
    f.doubleTalkDb = change(nearFrom + kRate, farUntil);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--delay") {
        // Only the echo's delay in RAW, for setting up an echo path.
        const auto mic = channel(argv[2], 2, 0);
        const auto tap = channel(argv[2], 2, 1);
        if (mic.size() < std::size_t{kRate}) return 1;
        (void)std::printf("%.1f\n", static_cast<double>(lagOf(tap, mic, kRate)) * 1000.0 / kRate);
        return 0;
    }
    if (argc < 6) {
        (void)std::fprintf(stderr, "usage: %s RAW OURS SERVER NEAR_FROM FAR_UNTIL [DELAY_MS [OTHER]]\n", argv[0]);
        return 2;
    }
    const auto rawMic = channel(argv[1], 2, 0);
    const auto rawTap = channel(argv[1], 2, 1);
    const auto ourMic = channel(argv[2], 2, 0);
    const auto ourTap = channel(argv[2], 2, 1);
    const auto server = channel(argv[3], 1, 0);
    if (rawMic.size() < std::size_t{20} * kRate || ourMic.empty()) {
        (void)std::fprintf(stderr, "recordings too short\n");
        return 1;
    }
    // The far end's first sound on the raw tap.
    std::size_t start = 0;
    while (start < rawTap.size() && std::abs(rawTap[start]) < 0.01f) ++start;
    const auto nearFrom = start + static_cast<std::size_t>(std::atof(argv[4]) * kRate);
    const auto farUntil = start + static_cast<std::size_t>(std::atof(argv[5]) * kRate);

    const long range = 10L * kRate;
    const auto ours = shifted(ourMic, lagOf(rawTap, ourTap, range), rawMic.size());
    // The echo's delay from the tap to the microphone, at full resolution.
    std::vector<float> farTap(rawTap.begin(), rawTap.begin() + static_cast<std::ptrdiff_t>(nearFrom));
    std::vector<float> farMic(rawMic.begin(), rawMic.begin() + static_cast<std::ptrdiff_t>(nearFrom));
    const double trueDelayMs = static_cast<double>(lagOf(farTap, farMic, kRate)) * 1000.0 / kRate;

    (void)std::printf("%-22s %9s %9s %7s %7s %9s %9s\n", "", "ERLE med", "ERLE p10", "conv s", "full s", "near dB",
                      "dbltk dB");
    auto line = [&](const char* name, const std::vector<float>& out) {
        const Figures f = measure(rawMic, rawTap, out, start, nearFrom, farUntil);
        (void)std::printf("%-22s %9.1f %9.1f %7.1f %7.1f %9.2f %9.2f\n", name, f.erleMedian, f.erle10, f.convergedS,
                          f.fullS, f.nearAloneDb, f.doubleTalkDb);
    };
    line("recorder --echo-cancel", ours);
    if (argc > 7) {
        const auto otherMic = channel(argv[7], 2, 0);
        const auto otherTap = channel(argv[7], 2, 1);
        if (!otherMic.empty()) line("  other build", shifted(otherMic, lagOf(rawTap, otherTap, range), rawMic.size()));
    }
    if (!server.empty()) line("server's canceller", shifted(server, lagOf(rawMic, server, range), rawMic.size()));
    // What the recorder's estimator makes of the same microphone and tap
    // by the far end's last word, with the recorder's rule: an estimate
    // counts once the next one agrees within 1 ms (the recorder itself
    // tells only its first, in its notice).
    velko::recorder::DelayEstimator estimator(kRate);
    std::optional<long> candidate;
    std::optional<long> confirmed;
    for (std::size_t i = 0; i < farUntil && i + 480 <= rawMic.size(); i += 480) {
        if (auto found = estimator.push(rawTap.data() + i, rawMic.data() + i, 480)) {
            if (candidate && std::labs(*candidate - *found) <= kRate / 1000) confirmed = found;
            candidate = found;
        }
    }
    (void)std::printf("echo delay: %.1f ms measured, %.1f ms estimated", trueDelayMs,
                      confirmed ? static_cast<double>(*confirmed) * 1000.0 / kRate : NAN);
    if (argc > 6) (void)std::printf(", %s ms in the recorder's notice", argv[6]);
    (void)std::printf("\n");
    return 0;
}

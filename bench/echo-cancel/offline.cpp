// Offline measurement of the recorder's echo step on synthetic meetings:
// two recorded voices (far end, near end), a room impulse response, an echo
// delay and gain, 100 ppm between the two clocks and a noise floor. Each
// case runs the capture path's echo stage at 48 kHz and measures it against
// the raw microphone of the same case.
//   echo_cancel_offline FAR.f32 NEAR.f32   (mono float32 at 48 kHz)
#include "bench/echo-cancel/convergence.h"
#include "recorder/echo.h"
#include "recorder/echo_delay.h"
#include "recorder/resample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using velko::recorder::EchoStage;
using velko::recorder::Resampler;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kWindow = kRate / 2; // half-second windows
constexpr std::size_t kCycle = 480;        // the size of one IO cycle

std::vector<float> load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

double energy(const float* x, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// A direct path, then exponentially decaying noise: a room with a 250 ms
// reverberation time whose reverberant sound carries half the direct
// sound's energy (laptop speakers a hand's width from the microphone);
// scaled to unit energy.
std::vector<float> roomResponse(std::mt19937& random) {
    const std::size_t length = kRate * 3 / 10;
    std::vector<float> h(length);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double decay = std::log(1000.0) / (0.25 * kRate); // -60 dB in 250 ms
    h[0] = 1.0f;
    for (std::size_t i = 1; i < length; ++i) {
        h[i] = 0.024f * noise(random) * static_cast<float>(std::exp(-decay * static_cast<double>(i))) *
               (i < 48 ? 0.2f : 1.0f);
    }
    const double e = std::sqrt(energy(h.data(), h.size()));
    for (auto& v : h) v = static_cast<float>(v / e);
    return h;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::size_t n = 1;
    while (n < x.size() + h.size()) n <<= 1;
    std::vector<std::complex<float>> a(n), b(n);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    velko::recorder::fft(a, false);
    velko::recorder::fft(b, false);
    for (std::size_t k = 0; k < n; ++k) a[k] *= b[k];
    velko::recorder::fft(a, true);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = a[i].real() / static_cast<float>(n);
    return y;
}

struct Case {
    const char* kind; // far, near, double, none
    int delayMs;
    double gainDb;
};

struct Result {
    double erleMedian = NAN, erle10 = NAN, convergedS = NAN, fullS = NAN, delayMs = NAN, trueDelayMs = NAN,
           nearChangeDb = NAN, worstWindowDb = NAN;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double cpuSeconds() {
    timespec t{};
    (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the echo stage over a whole signal in IO-cycle pieces; returns the
// microphone channel it writes and the CPU seconds it took.
std::vector<float> runStage(const std::vector<float>& mic, const std::vector<float>& tap, double* cpu,
                            double* delayMs) {
    auto stage = EchoStage::make(kRate);
    std::vector<float> outMic, outTap;
    outMic.reserve(mic.size());
    outTap.reserve(mic.size());
    const double start = cpuSeconds();
    for (std::size_t i = 0; i < mic.size(); i += kCycle) {
        const std::size_t n = std::min(kCycle, mic.size() - i);
        stage->process(mic.data() + i, tap.data() + i, n, outMic, outTap);
    }
    stage->drain(outMic, outTap);
    *cpu = cpuSeconds() - start;
    *delayMs = stage->delayMs().value_or(NAN);
    if (outMic.size() != mic.size() || !std::equal(outTap.begin(), outTap.end(), tap.begin())) {
        (void)std::fprintf(stderr, "length or tap changed\n");
        std::exit(1);
    }
    return outMic;
}

Result measure(const Case& c, const std::vector<float>& farVoice, const std::vector<float>& nearVoice, double* cpu) {
    std::mt19937 random(static_cast<unsigned>(c.delayMs * 7 + static_cast<int>(c.gainDb)));
    const std::size_t length = farVoice.size() + nearVoice.size() / 2;
    std::vector<float> far(length, 0.0f), near(length, 0.0f);
    const bool farPlays = std::strcmp(c.kind, "near") != 0;
    const bool nearTalks = std::strcmp(c.kind, "far") != 0;
    if (farPlays) std::copy(farVoice.begin(), farVoice.end(), far.begin());
    // Near speech starts half-way through the far end's talk.
    const std::size_t nearStart = std::strcmp(c.kind, "near") == 0 ? 0 : farVoice.size() / 2;
    if (nearTalks) {
        for (std::size_t i = 0; i < nearVoice.size() && nearStart + i < length; ++i) near[nearStart + i] = nearVoice[i];
    }

    // The echo: room, gain, delay, then the microphone's clock 100 ppm fast.
    std::vector<float> echo(length, 0.0f);
    if (std::strcmp(c.kind, "none") != 0) {
        auto room = convolve(far, roomResponse(random));
        const auto gain = static_cast<float>(std::pow(10.0, c.gainDb / 20.0));
        const std::size_t delay = static_cast<std::size_t>(c.delayMs) * kRate / 1000;
        for (std::size_t i = delay; i < length; ++i) echo[i] = gain * room[i - delay];
        auto drift = Resampler::make(kRate, kRate * (1.0 + 100e-6));
        std::vector<float> a, b;
        drift->process(echo.data(), echo.data(), echo.size(), a, b);
        drift->drain(a, b);
        a.resize(length, 0.0f);
        echo = a;
    }
    std::vector<float> mic(length), noise(length);
    std::normal_distribution<float> floor(0.0f, 3e-4f); // about -70 dBFS
    for (std::size_t i = 0; i < length; ++i) {
        noise[i] = floor(random);
        mic[i] = echo[i] + near[i] + noise[i];
    }

    Result r;
    double delayMs = NAN;
    auto out = runStage(mic, far, cpu, &delayMs);
    r.delayMs = delayMs;
    // What the correlation sees: the delay plus the clock's drift by the
    // end of the case.
    r.trueDelayMs = c.delayMs * (1.0 + 100e-6) + 100e-6 * 1000.0 * static_cast<double>(length) / kRate;

    if (std::strcmp(c.kind, "far") == 0) {
        // Echo reduction in windows with echo, after 3 s of far-end sound.
        std::size_t start = 0;
        while (start < length && std::abs(far[start]) < 0.01f) ++start;
        std::vector<velko::bench::EchoWindow> windows;
        const double echoLevel = energy(echo.data(), length) / static_cast<double>(length);
        std::vector<double> late;
        double heard = 0;
        for (std::size_t w = start; w + kWindow <= length; w += kWindow) {
            const double e = energy(echo.data() + w, kWindow) / kWindow;
            if (e > 0.1 * echoLevel) {
                const double left = energy(out.data() + w, kWindow);
                const double erle = 10 * std::log10(energy(mic.data() + w, kWindow) / left);
                windows.push_back(
                    {static_cast<double>(w - start) / kRate, erle, left <= 2 * energy(noise.data() + w, kWindow)});
                if (heard >= 3.0) late.push_back(erle);
                heard += 0.5;
            }
        }
        r.erleMedian = percentile(late, 0.5);
        r.erle10 = percentile(late, 0.1);
        r.convergedS = velko::bench::convergedSeconds(windows);
        r.fullS = velko::bench::withinOfLate(windows, r.erleMedian);
    } else {
        // The near end's level in the output against the near end alone,
        // median over the windows where it talks (in double talk: while
        // the far end talks too, once the canceller had 3 s of it).
        std::vector<double> change;
        const bool both = std::strcmp(c.kind, "double") == 0;
        for (std::size_t w = 0; w + kWindow <= length; w += kWindow) {
            const double n = energy(near.data() + w, kWindow);
            if (n < 1e-3 * kWindow * 1e-2) continue;
            if (both && (w < std::size_t{3} * kRate || energy(far.data() + w, kWindow) < 1e-3 * kWindow * 1e-2))
                continue;
            change.push_back(10 * std::log10(energy(out.data() + w, kWindow) / n));
        }
        r.nearChangeDb = percentile(change, 0.5);
        if (std::strcmp(c.kind, "none") == 0 || std::strcmp(c.kind, "near") == 0) {
            double worst = 0;
            for (std::size_t w = 0; w + kWindow <= length; w += kWindow) {
                const double a = energy(mic.data() + w, kWindow);
                const double b = energy(out.data() + w, kWindow);
                if (a > 1e-4) worst = std::max(worst, std::abs(10 * std::log10(b / a)));
            }
            r.worstWindowDb = worst;
        }
    }
    return r;
}

double memcpySeconds(std::size_t bytes) {
    std::vector<char> a(bytes, 1), b(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        std::memcpy(b.data(), a.data(), bytes);
        a[static_cast<std::size_t>(i)] = b[bytes - 1 - static_cast<std::size_t>(i)];
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s FAR.f32 NEAR.f32\n", argv[0]);
        return 2;
    }
    const auto farVoice = load(argv[1]);
    const auto nearVoice = load(argv[2]);
    if (farVoice.empty() || nearVoice.empty() || EchoStage::make(kRate) == nullptr) {
        (void)std::fprintf(stderr, "no voices, or no canceller in this build\n");
        return 2;
    }
    (void)std::printf("%-7s %6s %6s | %9s %9s %7s %7s | %9s %9s | %9s %9s\n", "case", "delay", "gain", "ERLE med",
                      "ERLE p10", "conv s", "full s", "est ms", "true ms", "near dB", "worst dB");
    double cpu = 0, audio = 0;
    auto line = [&](const Case& c) {
        double seconds = 0;
        const Result r = measure(c, farVoice, nearVoice, &seconds);
        cpu += seconds;
        audio += (static_cast<double>(farVoice.size()) + static_cast<double>(nearVoice.size()) / 2) / kRate;
        (void)std::printf("%-7s %6d %6.0f | %9.1f %9.1f %7.1f %7.1f | %9.1f %9.1f | %9.2f %9.2f\n", c.kind, c.delayMs,
                          c.gainDb, r.erleMedian, r.erle10, r.convergedS, r.fullS, r.delayMs, r.trueDelayMs,
                          r.nearChangeDb, r.worstWindowDb);
        (void)std::fflush(stdout);
    };
    for (int delay : {20, 60, 150, 300, 500}) {
        for (double gain : {-20.0, -10.0, -6.0, 0.0}) line({"far", delay, gain});
        line({"double", delay, -6.0});
    }
    line({"near", 60, -6.0});
    line({"none", 60, -6.0});
    const double perMinute = cpu / audio * 60.0;
    const double copy = memcpySeconds(static_cast<std::size_t>(60) * kRate * 2 * 2);
    (void)std::printf("\nCPU per minute of 48 kHz recording: %.3f s (%.2f %% of one core); %.0f x a memcpy of the "
                      "minute's PCM (%.2f ms)\n",
                      perMinute, perMinute / 60.0 * 100.0, perMinute / copy, copy * 1000.0);
    return 0;
}

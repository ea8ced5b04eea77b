// The canceller on speexdsp: its multidelay block-frequency filter (200 ms
// of echo tail) followed by its residual-echo suppressor. Kept beside the
// default canceller so that the two can be compared on the same signals.
#include "recorder/echo_cancel.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velko::recorder {
namespace {

std::int16_t toInt16(float x) {
    const float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v == v ? std::lrintf(v) : 0);
}

class SpeexCanceller final : public EchoCanceller {
public:
    SpeexCanceller(int rate, std::size_t frames) : frames_(frames), ref_(frames), mic_(frames), out_(frames) {
        echo_ = speex_echo_state_init(static_cast<int>(frames), rate / 5);
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        pre_ = speex_preprocess_state_init(static_cast<int>(frames), rate);
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        int off = 0;
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &off);
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~SpeexCanceller() override {
        speex_preprocess_state_destroy(pre_);
        speex_echo_state_destroy(echo_);
    }

    std::size_t blockFrames() const override { return frames_; }

    void process(const float* reference, const float* mic, float* out) override {
        for (std::size_t i = 0; i < frames_; ++i) {
            ref_[i] = toInt16(reference[i]);
            mic_[i] = toInt16(mic[i]);
        }
        speex_echo_cancellation(echo_, mic_.data(), ref_.data(), out_.data());
        speex_preprocess_run(pre_, out_.data());
        for (std::size_t i = 0; i < frames_; ++i) out[i] = static_cast<float>(out_[i]) / 32768.0f;
    }

private:
    std::size_t frames_;
    SpeexEchoState* echo_;
    SpeexPreprocessState* pre_;
    std::vector<spx_int16_t> ref_;
    std::vector<spx_int16_t> mic_;
    std::vector<spx_int16_t> out_;
};

} // namespace

bool EchoCanceller::available() { return true; }

bool EchoCanceller::nativeRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

std::unique_ptr<EchoCanceller> EchoCanceller::make(int rate) {
    if (!nativeRate(rate)) return nullptr;
    // Blocks of 20 ms: a power of two is not required, but the filter's
    // FFT is fastest on even sizes.
    return std::make_unique<SpeexCanceller>(rate, static_cast<std::size_t>(rate / 50));
}

} // namespace velko::recorder

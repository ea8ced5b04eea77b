// The canceller on the audio-processing library's AEC, with its standard
// filter (48 ms of echo tail after the delay we take off the reference) and
// high suppression. Its extended filter and its delay-agnostic mode are off:
// on our benchmark the extended filter cost 10 dB of echo reduction and the
// delay-agnostic mode changed nothing, since the delay is already taken off.
// Everything else the library offers (gain control, noise suppression,
// high-pass) stays off: the microphone is to change only where it carries
// echo.
#include "recorder/echo_cancel.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <vector>

namespace velko::recorder {
namespace {

class WebRtcCanceller final : public EchoCanceller {
public:
    WebRtcCanceller(webrtc::AudioProcessing* apm, int rate)
        : apm_(apm), config_(rate, 1), frames_(static_cast<std::size_t>(rate / 100)), in_(frames_), ref_(frames_) {}
    ~WebRtcCanceller() override { delete apm_; }

    std::size_t blockFrames() const override { return frames_; }

    void process(const float* reference, const float* mic, float* out) override {
        // The library wants writable channel pointers even for its input.
        std::copy(reference, reference + frames_, ref_.begin());
        std::copy(mic, mic + frames_, in_.begin());
        float* ref = ref_.data();
        apm_->ProcessReverseStream(&ref, config_, config_, &ref);
        apm_->set_stream_delay_ms(0);
        float* in = in_.data();
        const int error = apm_->ProcessStream(&in, config_, config_, &out);
        // A refused block is passed through rather than lost.
        if (error != webrtc::AudioProcessing::kNoError) std::copy(mic, mic + frames_, out);
    }

private:
    webrtc::AudioProcessing* apm_;
    webrtc::StreamConfig config_;
    std::size_t frames_;
    std::vector<float> in_;
    std::vector<float> ref_;
};

} // namespace

bool EchoCanceller::available() { return true; }

bool EchoCanceller::nativeRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

std::unique_ptr<EchoCanceller> EchoCanceller::make(int rate) {
    if (!nativeRate(rate)) return nullptr;
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
    if (apm == nullptr) return nullptr;
    const webrtc::StreamConfig mono(rate, 1);
    const webrtc::ProcessingConfig processing{{mono, mono, mono, mono}};
    if (apm->Initialize(processing) != webrtc::AudioProcessing::kNoError ||
        apm->echo_cancellation()->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) !=
            webrtc::AudioProcessing::kNoError ||
        apm->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError) {
        delete apm;
        return nullptr;
    }
    return std::make_unique<WebRtcCanceller>(apm, rate);
}

} // namespace velko::recorder

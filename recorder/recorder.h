// velko-recorder: records the default microphone and a mono mix of all
// system audio through a private aggregate device, and writes them as one
// two-channel s16le PCM stream on standard output. Event lines go to
// standard error.
//
// The program is a set of free functions around `Recorder`, the program-wide
// state that `run` sets up in a fixed order and keeps for the life of the
// process. Its state is split by owner: what start-up settles before the
// device starts and only reads after; `IoQueueState`, the capture path's;
// `MainQueueState`, what the host is told and the watchers that tell it; and
// `SharedState`, the atomics that pass between threads. Nothing is locked.
#pragma once

#include "event-protocol/profiles.h"
#include "platform/audio/hal.h"
#include "platform/dispatch/dispatch.h"
#include "recorder/echo.h"
#include "recorder/notices.h"
#include "recorder/resample.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::recorder {

using audio::AudioBuffer;
using audio::AudioBufferList;
using audio::AudioObjectID;
using audio::AudioObjectPropertyAddress;
using audio::OSStatus;

struct InputDevice {
    AudioObjectID id = audio::kUnknownObject;
    std::string uid;
};

// The capture's two channels, in frame order.
enum class Channel : int { microphone = 0, systemAudio = 1 };

// --- ioQueue's state ----------------------------------------------------------

// Per-cycle working arrays of `captureBlock`, kept between cycles so that the
// steady state allocates nothing but the chunk copies.
struct CaptureScratch {
    std::vector<float> mic;
    std::vector<float> tap;
};

// The rate step: the converter in use while the device runs at another rate
// than the announced one, the rate it converts from (0 for none), and its
// output arrays (kept, so that they grow once).
struct RateConversion {
    std::unique_ptr<Resampler> resampler;
    double fromRate = 0.0;
    std::vector<float> mic;
    std::vector<float> tap;
};

// One channel's run of exact zeros as the capture path counts it.
struct SilenceRun {
    std::int64_t zeros = 0; // zero samples in a row, up to the latest frame
    bool silent = false;    // handed over as silent, and no sound since
};

// The silence step: runs of digital silence per channel.
struct SilenceCount {
    // Zero samples in a row that make a channel silent (5 s at the announced
    // rate); 0 leaves silence unwatched, as in a recorder that never started.
    std::int64_t silenceFrames = 0;
    SilenceRun runs[2];
};

// The echo step, with "--echo-cancel on".
struct EchoPath {
    std::unique_ptr<EchoStage> stage; // null when off
    std::vector<float> mic;           // its output, kept so that it grows once
    std::vector<float> tap;
};

// What the capture path works on. `ioQueue` owns it while the device runs;
// start-up prepares it on the main thread before the device starts, and the
// stop finishes it there once the device is stopped and `ioQueue` drained.
// Nothing else touches it, so nothing is locked.
struct IoQueueState {
    CaptureScratch scratch;
    RateConversion rate;
    EchoPath echo;
    SilenceCount silence;
    // Frames captured and not yet cut into chunks for `outputQueue`.
    std::vector<std::int16_t> pending;
};

// --- The main queue's state ---------------------------------------------------

// What the host is told, and the watchers that tell it. Touched on the main
// queue only (and by start-up on the main thread before it).
struct MainQueueState {
    // The silence last told per channel.
    bool announcedSilent[2] = {false, false};
    NoticeGate notices;
    GapWatch gaps;
    // The "output_failed" line has been written.
    bool outputFailureReported = false;
    // Where the notices of the recording's health go: through the notice
    // gate to standard error, or (when set) to a test's collector.
    std::function<void(const events::Event&)> emit;

    std::unique_ptr<dispatch::Source> sigintSource;
    std::unique_ptr<dispatch::Source> sigtermSource;
    AudioObjectPropertyAddress deviceAliveAddress{};
    AudioObjectPropertyAddress defaultInputAddress{};
};

// --- Between threads ------------------------------------------------------------

// What crosses from one thread to another, as atomics: neither side ever
// waits for the other.
struct SharedState {
    // The device's nominal rate, stored by the main queue's rate watch and
    // read by the capture path; 0 until the watch starts, which the capture
    // path takes as the announced rate.
    std::atomic<double> deviceRate{0.0};
    // Added to by the backend's thread, taken by the main queue.
    CaptureGaps gaps;
    // The errno of the first write to `outputFd` that failed, 0 while none
    // has. Set on `outputQueue`; once set, no chunk is written any more, so
    // the stream never joins audio from before a gap to audio after it.
    std::atomic<int> outputError{0};
};
static_assert(std::atomic<double>::is_always_lock_free);

// --- The recorder ---------------------------------------------------------------

struct Recorder {
    explicit Recorder(audio::Hal& platform) : hal(platform) {}

    audio::Hal& hal;

    // The fields up to `io` are written by start-up on the main thread before
    // the device starts, and only read after that (the stop's teardown aside).

    std::vector<std::string> args;
    // The command line's choices (and `requestedRate` below), at their
    // defaults until it is read. `echoCancel`: asked for, and after start-up
    // whether the echo step runs.
    std::int64_t chunkMs = 200;
    bool echoCancel = false;

    InputDevice mic;

    audio::TapDescription tapDescription;
    AudioObjectID tapID = audio::kUnknownObject;
    // The status of each creating platform call, kept for its failure line.
    OSStatus tapStatus = audio::kNoErr;

    std::string aggregateUID;
    audio::AggregateDescription description;
    AudioObjectID aggregateID = audio::kUnknownObject;
    OSStatus aggregateStatus = audio::kNoErr;

    // The rate asked of the aggregate device ("--sample-rate"), and the
    // announced rate: the one the device then reports, announced in "ready"
    // as the stream's rate for good (the requested one when the device
    // reports none). The device's own rate may move away from it later
    // (`SharedState::deviceRate`).
    double requestedRate = 48000.0;
    AudioObjectPropertyAddress rateAddress{};
    double actualRate = 0.0;

    std::vector<std::int64_t> bufferChannels;
    std::int64_t tapBufferIndex = 0;

    std::int64_t chunkFrames = 1;
    std::unique_ptr<dispatch::Queue> outputQueue;
    std::unique_ptr<dispatch::Queue> ioQueue;
    // Where the chunk writers write: standard output, or a test's sink.
    int outputFd = STDOUT_FILENO;

    std::optional<audio::IOProcID> ioProcID;
    OSStatus ioStatus = audio::kNoErr;
    OSStatus startStatus = audio::kNoErr;

    IoQueueState io;
    MainQueueState mainQueue;
    SharedState shared;
};

// --- Start-up (startup.cpp, flags.cpp, devices.cpp) -------------------------

inline constexpr const char* kSampleRateMessage = "--sample-rate needs a positive number";
inline constexpr const char* kChunkMsMessage = "--chunk-ms needs an integer between 10 and 5000";
inline constexpr const char* kEchoCancelMessage = "--echo-cancel needs on or off";
inline constexpr const char* kNoEchoCancellerMessage =
    "--echo-cancel on is not available: this build of the recorder has no echo canceller";

// The largest chunk, in frames (64 MiB of PCM). Only absurd rates reach it
// (5000 ms at more than 3.3 MHz); without it an enormous rate would overflow
// the conversion to an integer.
inline constexpr std::int64_t kMaxChunkFrames = std::int64_t{1} << 24;
// The most samples reserved in `pending` up front (16 MiB: two 5-second
// chunks at 400 kHz). The reservation is only a hint; larger chunks grow the
// list as they fill.
inline constexpr std::int64_t kMaxPendingReserve = std::int64_t{1} << 23;

// Reads `state.args` into `requestedRate`, `chunkMs` and `echoCancel`. Returns the refusal
// message, or nothing when the command line was accepted.
std::optional<std::string> readRecorderFlags(Recorder& state);

// Frames per chunk for a chunk length and the rate the device runs at:
// truncated toward zero, at least 1, at most kMaxChunkFrames.
std::int64_t computeChunkFrames(std::int64_t chunkMs, double actualRate);

// The default input device and its UID; ends the process on failure.
InputDevice defaultInputDevice(audio::Hal& hal);
// The channel count of each buffer of a device's input stream configuration;
// empty when it cannot be read.
std::vector<std::int64_t> inputBufferChannels(audio::Hal& hal, AudioObjectID device);

// The aggregate description for a microphone and a tap.
audio::AggregateDescription makeAggregateDescription(const std::string& aggregateUID, const std::string& micUID,
                                                     const std::string& tapUUID);

// Start-up steps; each ends the process through `fail` (after tearing down
// what exists) when it fails.
void createTap(Recorder& state);
void createAggregateDevice(Recorder& state);
void setAndReadSampleRate(Recorder& state); // never fails
void checkLayout(Recorder& state);
void installCaptureCallback(Recorder& state);
void startDevice(Recorder& state);
// The device steps of start-up, from the default microphone to the running
// capture callback, each failure ending the process as documented.
void startCapture(Recorder& state);
void emitReady(const Recorder& state);
// Destroys the aggregate device, then the tap, ignoring both results.
void cleanup(Recorder& state);

// The whole program: start-up, then the main run loop. Never returns.
[[noreturn]] void run(std::vector<std::string> args, audio::Hal& hal);

// --- Capture (capture.cpp) --------------------------------------------------

// One IO cycle: downmixes the microphone buffers and the tap buffer,
// interleaves them as 16-bit frames onto `pending`, and flushes.
void captureBlock(Recorder& state, const AudioBufferList* input);
// The mean of a buffer's channels for the first `frames` frames; zeros where
// the buffer has no data.
std::vector<float> monoDownmix(const AudioBuffer& buffer, std::int64_t frames);
std::int16_t clampToInt16(float sample);

// --- Output (output.cpp) ----------------------------------------------------

// Cuts whole chunks (with `force`, everything) from the front of `pending`
// and hands each to `outputQueue` to be written.
void flush(Recorder& state, bool force = false);

// --- Silence watch (health.cpp) ---------------------------------------------

// Zero samples in a row after which a channel counts as silent: 5 s at
// `actualRate`, truncated to whole frames, at least 1000 and at most 9e15.
std::int64_t computeSilenceFrames(double actualRate);
// Sets the silence threshold. Before the device starts.
void prepareHealth(Recorder& state);
// The capture path's silence step over the frames just appended: counts the
// trailing zeros per channel and hands each change between silence and
// sound to the main queue. ioQueue only.
void watchSilence(Recorder& state, const std::int16_t* frames, std::size_t count);

// --- Rate conversion (rate_conversion.cpp) -------------------------------------

// Watches the aggregate device's nominal rate on the main queue, from the
// announced rate on (and reads it once, for a change made before the watch
// was in place).
void installRateListener(Recorder& state);

// Frames of one cycle at the announced rate: the device's own arrays, or
// the converter's output.
struct RateFrames {
    const float* mic;
    const float* tap;
    std::size_t count;
};
// The capture path's rate step: converts a cycle from the device's rate to
// the announced one while they differ, and drains the converter into the
// first cycle after they agree again, so the stream has neither gap nor
// overlap. ioQueue only.
RateFrames convertRate(Recorder& state, const float* mic, const float* tap, std::size_t frames);
// At the stop, once `ioQueue` is drained: appends what the converter still
// holds back, so that the stream covers the time captured.
void finishRateConversion(Recorder& state);

// Converts one cycle's mono signals to 16-bit frames, interleaves them onto
// `pending` and watches them for silence (capture.cpp); with the echo step
// on, the microphone first loses the echo of the system audio.
void appendFrames(Recorder& state, const RateFrames& frames);

// --- Echo cancellation (capture.cpp) -----------------------------------------

// Sets up the echo step for `actualRate` when "--echo-cancel on" asked for
// it, and leaves `echoCancel` saying whether it runs. Before the device
// starts.
void prepareEchoCancel(Recorder& state);
// At the stop, once `ioQueue` is drained and the rate step finished:
// appends what the echo step still holds back.
void finishEchoCancel(Recorder& state);

// --- Watch and shutdown (watch.cpp) ------------------------------------------

void installSignalSources(Recorder& state);
void installDeviceListeners(Recorder& state);
void startStdinWatch(Recorder& state);
// Stops capture and writes out everything captured (steps that precede the
// "stopped" line): stop, destroy the callback, cleanup, drain `ioQueue`,
// forced flush, drain `outputQueue`.
void stopCapture(Recorder& state);
// The orderly stop: everything captured reaches standard output, then
// "stopped", then the process exits with `status` (1 when a write to
// standard output failed).
[[noreturn]] void shutdown(Recorder& state, int status);
// On the main queue after the first failed write: the "output_failed" error
// line, then the stop of shutdown(1).
[[noreturn]] void stopOnOutputFailure(Recorder& state);
// Writes the "output_failed" line once, naming the system's error.
void reportOutputFailure(Recorder& state);

} // namespace velko::recorder

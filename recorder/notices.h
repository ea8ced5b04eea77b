// What the recorder tells the host besides its audio, kept to a pace a host
// can follow: at most one notice a second of each kind, the repeats within
// that second merged into the next line with a count; and the gaps that a
// backend joining its sources itself reports, summed per source.
#pragma once

#include "event-protocol/profiles.h"
#include "platform/audio/hal.h"
#include "platform/dispatch/dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velko::recorder {

struct Recorder;

// Main queue only.
struct NoticeGate {
    using Clock = std::chrono::steady_clock;
    // Folds a notice held back into the one that will stand for both; by
    // default the newer replaces the older.
    using Merge = std::function<void(events::Event& held, const events::Event& next)>;
    struct Kind {
        bool written = false;        // a line of this kind has gone out
        Clock::time_point writtenAt; // when the last one did
        bool holding = false;        // a line waits for its second to end
        events::Event held;
        std::int64_t count = 0; // notices the held line stands for
        Clock::time_point latest;
    };
    std::map<std::string, Kind> kinds;
    std::chrono::milliseconds spacing{1000};
    // Runs while a line is held, to write it once its second is over.
    std::unique_ptr<dispatch::Source> timer;
    bool timerRunning = false;
    // Where the lines go: standard error, or a test's collector.
    std::function<void(const events::Event&)> write = [](const events::Event& line) { events::recorder::emit(line); };
};

// Frames that the device padded or dropped, per source, as the backend's
// thread reports them; the main queue takes them once a second. Atomics, so
// that neither side waits for the other.
struct CaptureGaps {
    struct Source {
        std::atomic<std::int64_t> padded{0};
        std::atomic<std::int64_t> dropped{0};
        std::atomic<std::int64_t> count{0};
        std::atomic<std::int64_t> firstFrame{-1}; // of the gaps not yet told
    };
    Source sources[2]; // microphone, system audio
};
// The main queue's side of the gaps: the timer that takes them, and what
// has been taken but is still below the size worth a notice (10 ms), per
// source.
struct GapWatch {
    std::unique_ptr<dispatch::Source> timer;
    struct Untold {
        std::int64_t padded = 0, dropped = 0, count = 0, firstFrame = -1;
    };
    Untold untold[2];
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Writes `line` now, or holds it until a second has passed since the last
// line of `key` (then writes it with "count" when it stands for more than
// one). Main queue.
void postNotice(Recorder& state, const std::string& key, events::Event line, const NoticeGate::Merge& merge = {});
// A notice of the recording's health: to a test's collector when one is set
// (MainQueueState::emit), else through the gate under its code. Main queue.
void tellNotice(Recorder& state, const events::Event& line);
// Writes every line still held, oldest first (the stop, before "stopped").
void flushNotices(Recorder& state);

// Before the device starts: where the backend's gap reports go.
void installGapHandler(Recorder& state);
// After "ready": takes the gaps once a second and writes "capture_gap".
void startGapWatch(Recorder& state);
// At the stop, once the device no longer runs: tells what is left, however
// small.
void finishGapWatch(Recorder& state);

} // namespace velko::recorder

// The notice gate and the capture-gap notices. The gate holds a repeat of a
// notice kind back until a second has passed since that kind's last line;
// the gap watch sums what the backend padded or dropped per source and
// writes one "capture_gap" a second at most, once a source's gaps come to
// 10 ms (the short cuts that keep two clocks together add up until then).
#include "recorder/notices.h"

#include "recorder/recorder.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velko::recorder {
namespace {

using namespace std::chrono_literals;

constexpr auto kGateTick = 250ms;
constexpr auto kGapTick = 1000ms;
// Gaps shorter than this in sum are not worth a line yet.
constexpr double kGapWorthTelling = 0.010; // seconds

void writeHeld(NoticeGate& gate, NoticeGate::Kind& kind, NoticeGate::Clock::time_point now) {
    events::Event line = kind.held;
    if (kind.count > 1 && !line.contains("count")) line["count"] = kind.count;
    kind.holding = false;
    kind.count = 0;
    kind.written = true;
    kind.writtenAt = now;
    gate.write(line);
}

// Writes the held lines whose second is over (all of them with `all`), in
// the order they were last posted.
void writeDue(NoticeGate& gate, bool all) {
    const auto now = NoticeGate::Clock::now();
    std::vector<NoticeGate::Kind*> due;
    for (auto& [key, kind] : gate.kinds) {
        if (kind.holding && (all || now - kind.writtenAt >= gate.spacing)) due.push_back(&kind);
    }
    std::sort(due.begin(), due.end(), [](const auto* a, const auto* b) { return a->latest < b->latest; });
    for (auto* kind : due) writeHeld(gate, *kind, now);
}

bool anyHeld(const NoticeGate& gate) {
    return std::any_of(gate.kinds.begin(), gate.kinds.end(), [](const auto& entry) { return entry.second.holding; });
}

const char* sourceName(int source) { return source == 0 ? "microphone" : "system_audio"; }

std::string milliseconds(std::int64_t frames, double rate) {
    return std::to_string(std::llround(static_cast<double>(frames) * 1000.0 / rate)) + " ms";
}

// The rate the gaps are counted in: the announced one, or the requested one
// before start-up has read the device's.
double streamRate(const Recorder& state) { return state.actualRate > 0 ? state.actualRate : state.requestedRate; }

void tellGaps(Recorder& state, int source) {
    auto& untold = state.mainQueue.gaps.untold[source];
    const double rate = streamRate(state);
    std::string message = std::string(source == 0 ? "the microphone" : "system audio") + ":";
    if (untold.padded > 0) message += " " + milliseconds(untold.padded, rate) + " of silence put in where nothing came";
    if (untold.padded > 0 && untold.dropped > 0) message += ";";
    if (untold.dropped > 0) message += " " + milliseconds(untold.dropped, rate) + " left out that came too late";
    events::Event line{{"event", "notice"},
                       {"code", "capture_gap"},
                       {"source", sourceName(source)},
                       {"paddedFrames", untold.padded},
                       {"droppedFrames", untold.dropped},
                       {"count", untold.count},
                       {"streamTime", static_cast<double>(std::max<std::int64_t>(untold.firstFrame, 0)) / rate},
                       {"message", message}};
    untold = {};
    state.mainQueue.notices.write(line);
}

// Takes what the backend reported since the last look; tells a source's
// gaps once they are worth it (or, with `all`, whatever there is).
void takeGaps(Recorder& state, bool all) {
    const double rate = streamRate(state);
    for (int source = 0; source < 2; ++source) {
        auto& reported = state.shared.gaps.sources[source];
        auto& untold = state.mainQueue.gaps.untold[source];
        untold.count += reported.count.exchange(0, std::memory_order_acq_rel);
        untold.padded += reported.padded.exchange(0, std::memory_order_acq_rel);
        untold.dropped += reported.dropped.exchange(0, std::memory_order_acq_rel);
        const std::int64_t first = reported.firstFrame.exchange(-1, std::memory_order_acq_rel);
        if (untold.firstFrame < 0) untold.firstFrame = first;
        if (untold.padded + untold.dropped == 0) continue;
        const double seconds = static_cast<double>(untold.padded + untold.dropped) / rate;
        if (all || seconds >= kGapWorthTelling) tellGaps(state, source);
    }
}

} // namespace

void postNotice(Recorder& state, const std::string& key, events::Event line, const NoticeGate::Merge& merge) {
    NoticeGate& gate = state.mainQueue.notices;
    const auto now = NoticeGate::Clock::now();
    NoticeGate::Kind& kind = gate.kinds[key];
    if (!kind.holding && (!kind.written || now - kind.writtenAt >= gate.spacing)) {
        kind.written = true;
        kind.writtenAt = now;
        gate.write(line);
        return;
    }
    if (!kind.holding) {
        kind.holding = true;
        kind.held = std::move(line);
        kind.count = 1;
    } else {
        if (merge) {
            merge(kind.held, line);
        } else {
            kind.held = std::move(line);
        }
        ++kind.count;
    }
    kind.latest = now;
    if (!gate.timer) {
        gate.timer = dispatch::makeTimerSource(kGateTick);
        gate.timer->setHandler([&state] {
            NoticeGate& g = state.mainQueue.notices;
            writeDue(g, false);
            if (!anyHeld(g) && g.timerRunning) {
                g.timerRunning = false;
                g.timer->suspend();
            }
        });
    }
    if (!gate.timerRunning) {
        gate.timerRunning = true;
        gate.timer->resume();
    }
}

void tellNotice(Recorder& state, const events::Event& line) {
    if (state.mainQueue.emit) {
        state.mainQueue.emit(line);
    } else {
        postNotice(state, line.at("code").get<std::string>(), line);
    }
}

void flushNotices(Recorder& state) { writeDue(state.mainQueue.notices, true); }

void installGapHandler(Recorder& state) {
    state.hal.setCaptureGapHandler(state.aggregateID, [&gaps = state.shared.gaps](const audio::CaptureGap& gap) {
        auto& source = gaps.sources[gap.source == audio::CaptureGap::Source::microphone ? 0 : 1];
        if (gap.frames > 0) {
            source.padded.fetch_add(gap.frames, std::memory_order_relaxed);
        } else {
            source.dropped.fetch_add(-gap.frames, std::memory_order_relaxed);
        }
        std::int64_t none = -1;
        const auto at = std::isfinite(gap.sampleTime) && gap.sampleTime >= 0 ? static_cast<std::int64_t>(gap.sampleTime)
                                                                             : std::int64_t{0};
        source.firstFrame.compare_exchange_strong(none, at, std::memory_order_relaxed);
        // Last, so that whoever sees the count sees the frames too; a gap
        // that grows counts once.
        source.count.fetch_add(gap.continues ? 0 : 1, std::memory_order_release);
    });
}

void startGapWatch(Recorder& state) {
    auto& timer = state.mainQueue.gaps.timer;
    timer = dispatch::makeTimerSource(kGapTick);
    timer->setHandler([&state] { takeGaps(state, false); });
    timer->resume();
}

void finishGapWatch(Recorder& state) { takeGaps(state, true); }

} // namespace velko::recorder

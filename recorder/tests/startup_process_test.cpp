// Start-up as a whole program: every failure exit with its exact line,
// "osstatus" and teardown (read from the child's platform call log), and the
// "ready" line of a start that succeeds.
#include "recorder/recorder.h"
#include "recorder/tests/recorder_child.h"
#include "recorder/tests/scripted_world.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velko;
using namespace velko::recorder::testing;
using audio::ScriptedHal;
using nlohmann::json;
using namespace audio::selector;

namespace {

// The platform calls of a start-up that succeeds, in order.
const std::vector<std::string> kStartCalls = {
    "getPropertyData 1 dIn  glob",       // default input device
    "getPropertyData 50 uid  glob",      // its UID
    "createProcessTap 0",                //
    "createAggregateDevice 0",           //
    "setPropertyData 200 nsrt glob",     // rate written
    "getPropertyData 200 nsrt glob",     // and read back
    "getPropertyDataSize 200 slay inpt", // input layout
    "getPropertyData 200 slay inpt",     //
    "createIOProcIDWithBlock 200",       //
    "deviceStart 200",                   //
};

// Returns the start-up calls from the first up to and including `last`, which is the call log of a
// start that got that far and failed there; for example "createProcessTap 0" gives the first three
// entries. A `last` that is not in `kStartCalls` fails the test and yields the whole list, so a
// mistyped step cannot pass silently.
std::vector<std::string> startCallsThrough(const std::string& last) {
    std::vector<std::string> calls;
    for (const auto& call : kStartCalls) {
        calls.push_back(call);
        if (call == last) return calls;
    }
    ADD_FAILURE() << "no start-up call " << last;
    return calls;
}

// `a` is taken by value, so the appends go into a copy. This lets a case write the failed prefix
// followed by its teardown calls in a single expression.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "osstatus" is added only when `status` holds a value. Passing 0 expects the key with the value
// 0, as in the "success without a device" cases, while std::nullopt expects no key at all, as for
// the layout errors.
json errorLine(const std::string& code, const std::string& message, std::optional<std::int64_t> status) {
    json line = {{"event", "error"}, {"code", code}, {"message", message}};
    if (status) line["osstatus"] = *status;
    return line;
}

// The "ready" line of a start at `rate` with `chunkMs` and `echoCancel`, on
// an aggregate device whose input buffers have `bufferChannels` channels.
json readyLine(double rate, std::int64_t chunkMs, const std::vector<std::int64_t>& bufferChannels, bool echoCancel) {
    // "channels" and "format" are fixed here, so every ready line the tests expect announces
    // two-channel s16le. The whole object is compared, so any extra or missing key in the child's
    // line fails the test.
    return {
        {"event", "ready"},         {"sampleRate", rate}, {"channels", 2},
        {"format", "s16le"},        {"chunkMs", chunkMs}, {"inputBufferChannels", bufferChannels},
        {"echoCancel", echoCancel},
    };
}

// Both tap cases expect this same message, whether creation was refused or reported success
// without a tap; only "osstatus" tells them apart.
const std::string kTapMessage =
    "could not create the system-audio tap - System Audio Recording permission refused, or macOS < 14.2";
constexpr audio::OSStatus kRefused = -66753;                                     // some platform refusal
constexpr audio::OSStatus kBadDevice = static_cast<audio::OSStatus>(0x21646576); // '!dev'

} // namespace

// Each case scripts one platform failure. The child must exit with 1, write nothing to standard
// output and write exactly one error line. Its call log must be the start-up calls through the
// failing one, followed by the destroy call of each object already created, newest first.
TEST(StartupFailure, EachStepExitsWithItsLineAndTearsDownInReverseOrder) {
    struct Case {
        std::string name;
        RecorderChild::Script script;
        json line;
        std::vector<std::string> calls;
    } cases[] = {
        {"default device read refused",
         [](ScriptedHal& h) { h.setStatus(audio::kSystemObject, kAudioHardwarePropertyDefaultInputDevice, kRefused); },
         errorLine("no_input_device", "no default input device", kRefused),
         startCallsThrough("getPropertyData 1 dIn  glob")},
        {"no default device",
         [](ScriptedHal& h) {
             // Here the read itself succeeds but returns the unknown object, so the line carries
             // "osstatus" 0 instead of an error status.
             h.setValue(audio::kSystemObject, kAudioHardwarePropertyDefaultInputDevice, audio::kUnknownObject);
         },
         errorLine("no_input_device", "no default input device", 0), startCallsThrough("getPropertyData 1 dIn  glob")},
        {"UID refused", [](ScriptedHal& h) { h.setStatus(kMic, kAudioDevicePropertyDeviceUID, kBadDevice); },
         errorLine("no_input_device", "could not read input device UID", kBadDevice),
         startCallsThrough("getPropertyData 50 uid  glob")},
        {"tap refused", [](ScriptedHal& h) { h.setTapCreation({kRefused, false, 0}); },
         errorLine("tap_denied", kTapMessage, kRefused), startCallsThrough("createProcessTap 0")},
        {"tap success without a tap", [](ScriptedHal& h) { h.setTapCreation({audio::kNoErr, false, 0}); },
         errorLine("tap_denied", kTapMessage, 0), startCallsThrough("createProcessTap 0")},
        {"aggregate refused", [](ScriptedHal& h) { h.setAggregateCreation({kRefused, false, 0}); },
         errorLine("aggregate_failed", "could not create the aggregate device", kRefused),
         concat(startCallsThrough("createAggregateDevice 0"), {"destroyProcessTap 100"})},
        {"aggregate success without a device",
         [](ScriptedHal& h) { h.setAggregateCreation({audio::kNoErr, false, 0}); },
         errorLine("aggregate_failed", "could not create the aggregate device", 0),
         concat(startCallsThrough("createAggregateDevice 0"), {"destroyProcessTap 100"})},
        {"layout unreadable",
         [](ScriptedHal& h) {
             // A failed layout read is reported as a layout of 0 buffers and carries no
             // "osstatus", so it gets the same code as a layout that was read but has too few
             // buffers.
             h.setStatus(kAggregate, kAudioDevicePropertyStreamConfiguration, kRefused, kAudioObjectPropertyScopeInput);
         },
         errorLine("unexpected_layout", "aggregate input has 0 buffer(s); expected mic + tap", std::nullopt),
         concat(startCallsThrough("getPropertyData 200 slay inpt"),
                {"destroyAggregateDevice 200", "destroyProcessTap 100"})},
        {"layout of one buffer", [](ScriptedHal& h) { h.setStreamConfiguration(kAggregate, {2}); },
         errorLine("unexpected_layout", "aggregate input has 1 buffer(s); expected mic + tap", std::nullopt),
         concat(startCallsThrough("getPropertyData 200 slay inpt"),
                {"destroyAggregateDevice 200", "destroyProcessTap 100"})},
        {"IO proc refused", [](ScriptedHal& h) { h.setIOProcCreation({kRefused, false, 0}); },
         errorLine("io_proc_failed", "could not install the IO proc", kRefused),
         concat(startCallsThrough("createIOProcIDWithBlock 200"),
                {"destroyAggregateDevice 200", "destroyProcessTap 100"})},
        {"IO proc success without a handle", [](ScriptedHal& h) { h.setIOProcCreation({audio::kNoErr, false, 0}); },
         errorLine("io_proc_failed", "could not install the IO proc", 0),
         concat(startCallsThrough("createIOProcIDWithBlock 200"),
                {"destroyAggregateDevice 200", "destroyProcessTap 100"})},
        {"start refused", [](ScriptedHal& h) { h.setStartStatus(kRefused); },
         errorLine("start_failed", "could not start the aggregate device", kRefused),
         concat(startCallsThrough("deviceStart 200"),
                {"destroyIOProcID 200", "destroyAggregateDevice 200", "destroyProcessTap 100"})},
        {"start refused, teardown refused too",
         [](ScriptedHal& h) {
             // The start fails with `kRefused`, and every teardown call then fails with
             // `kBadDevice`.
             h.setStartStatus(kRefused);
             // The reported line still carries the start's status, and all three destroy calls
             // still appear, so a failed destroy neither replaces the error nor cuts the teardown
             // short.
             h.setTeardownStatus(kBadDevice);
         },
         errorLine("start_failed", "could not start the aggregate device", kRefused),
         concat(startCallsThrough("deviceStart 200"),
                {"destroyIOProcID 200", "destroyAggregateDevice 200", "destroyProcessTap 100"})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases pass no arguments, so only the script differs from a default start.
        auto recorder = RecorderChild::start({}, c.script);
        auto result = recorder.process().wait(5s);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(recorder.process().out(), "");
        auto lines = recorder.process().errEvents();
        // This is an ASSERT so that `lines[0]` is never read from an empty vector. The raw
        // standard error is streamed to help diagnose a failure.
        ASSERT_EQ(lines.size(), 1u) << recorder.process().err();
        EXPECT_EQ(lines[0], c.line);
        // The comparison is exact, so any platform call after the failing step other than the
        // expected teardown fails the case.
        EXPECT_EQ(recorder.callLog(), c.calls);
    }
}

// Every refused command line must produce one bad_args line, exit with 1 and leave the platform
// call log empty. This shows the arguments are checked before any device is touched.
TEST(StartupFailure, RefusedCommandLineTouchesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--verbose"}, "unknown flag --verbose"},
        {{"48000"}, "unknown flag 48000"},
        {{"--sample-rate=44100"}, "unknown flag --sample-rate=44100"},
        {{""}, "unknown flag "},
        // Not UTF-8: each bad byte is written as U+FFFD, and the line survives.
        {{"\xff\xfe"}, "unknown flag \xef\xbf\xbd\xef\xbf\xbd"},
        {{"--sample-rate", "inf"}, "--sample-rate needs a positive number"},
        {{"--chunk-ms", "--sample-rate", "44100"}, "--chunk-ms needs an integer between 10 and 5000"},
        {{"--chunk-ms"}, "--chunk-ms needs an integer between 10 and 5000"},
        {{"--echo-cancel", "yes"}, "--echo-cancel needs on or off"},
        {{"--echo-cancel", "ON"}, "--echo-cancel needs on or off"},
        {{"--echo-cancel", ""}, "--echo-cancel needs on or off"},
        {{"--echo-cancel"}, "--echo-cancel needs on or off"},
        // Each value is tested as it is read: a later good one comes too late.
        {{"--echo-cancel", "of", "--echo-cancel", "off"}, "--echo-cancel needs on or off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto recorder = RecorderChild::start(c.args);
        auto result = recorder.process().wait(5s);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(recorder.process().out(), "");
        // `dump()` gives compact JSON, so the child must write exactly this serialisation plus a
        // newline and nothing else on standard error.
        EXPECT_EQ(recorder.process().err(),
                  json({{"event", "error"}, {"code", "bad_args"}, {"message", c.message}}).dump() + "\n");
        EXPECT_TRUE(recorder.callLog().empty());
    }
}

// Each case checks the first line against the expected ready line, then closes standard input and
// expects exactly "ready" then "stopped", with the four teardown calls last.
TEST(Startup, ReadyLineReportsTheRunningDevice) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        RecorderChild::Script script;
        json ready;
    } cases[] = {
        {"defaults", {}, {}, readyLine(48000.0, 200, {1, 1}, false)},
        {"device takes the requested rate",
         {"--sample-rate", "44100", "--chunk-ms", "25"},
         {},
         readyLine(44100.0, 25, {1, 1}, false)},
        {"device keeps its own rate; microphone with two streams",
         {"--sample-rate", "44100"},
         [](ScriptedHal& h) {
             // Writes to the nominal rate do not stick, so the read-back returns the device's own
             // 48000. The ready line reports that rate, not the 44100 that was asked for.
             h.property(kAggregate, kAudioDevicePropertyNominalSampleRate).storeWrites = false;
             // An input of three buffers is accepted, so the layout check only needs at least two.
             // The buffers' channel counts are reported as they are.
             h.setStreamConfiguration(kAggregate, {2, 1, 1});
         },
         readyLine(48000.0, 200, {2, 1, 1}, false)},
        {"echo cancellation on, the last occurrence winning",
         {"--echo-cancel", "off", "--echo-cancel", "on", "--chunk-ms", "20"},
         {},
         readyLine(48000.0, 20, {1, 1}, true)},
        {"echo cancellation on, then off",
         {"--echo-cancel", "on", "--echo-cancel", "off"},
         {},
         readyLine(48000.0, 200, {1, 1}, false)},
        {"echo cancellation at a rate the device keeps at 44100",
         {"--echo-cancel", "on", "--sample-rate", "44100"},
         {},
         readyLine(44100.0, 200, {1, 1}, true)},
        {"enormous rate the device cannot confirm: runs with a bounded chunk",
         {"--sample-rate", "1e300", "--chunk-ms", "5000"},
         [](ScriptedHal& h) { h.property(kAggregate, kAudioDevicePropertyNominalSampleRate).readStatus = -1; },
         readyLine(1e300, 5000, {1, 1}, false)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A build without a canceller refuses to turn it on (tested below).
        if (c.ready.at("echoCancel") == true && !velko::recorder::EchoCanceller::available()) continue;
        auto recorder = RecorderChild::start(c.args, c.script);
        auto& child = recorder.process();
        // The test waits for the ready line before closing standard input, so the stop happens
        // while running and not during start-up.
        ASSERT_TRUE(child.waitForErrLines(1, 5s)) << child.err();
        EXPECT_EQ(child.errEvents().at(0), c.ready);
        child.closeStdin();
        auto result = child.wait(5s);
        EXPECT_EQ(result.status, 0);
        // Standard error is compared whole, so no notice or other line may appear between "ready"
        // and "stopped".
        EXPECT_EQ(child.err(), c.ready.dump() + "\n" + json({{"event", "stopped"}}).dump() + "\n");
        // What start-up created is torn down in reverse order.
        auto calls = recorder.callLog();
        // Guards the `calls.end() - 4` below against a log shorter than four entries.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
                  (std::vector<std::string>{"deviceStop 200", "destroyIOProcID 200", "destroyAggregateDevice 200",
                                            "destroyProcessTap 100"}));
    }
}

// This is the counterpart of the cases skipped above. Without a canceller, asking for one is a
// bad_args refusal made before any platform call.
TEST(Startup, EchoCancellationWithoutACancellerIsRefused) {
    if (velko::recorder::EchoCanceller::available()) GTEST_SKIP() << "this build has a canceller";
    auto recorder = RecorderChild::start({"--echo-cancel", "on"});
    EXPECT_EQ(recorder.process().wait(5s).status, 1);
    EXPECT_EQ(
        recorder.process().err(),
        json({{"event", "error"}, {"code", "bad_args"}, {"message", velko::recorder::kNoEchoCancellerMessage}}).dump() +
            "\n");
    EXPECT_TRUE(recorder.callLog().empty());
}

// Runs the real binary, not a scripted child. The environment changes are made in the test process
// and are inherited by the spawned child.
TEST(Startup, OnThisMachineWithoutASoundServerReportsNoInputDevice) {
    // No sound server to be found, whatever the machine runs.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/velko-no-server", 1);
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/velko-no-runtime-dir", 1);
    ::unsetenv("DISPLAY");
    // `ChildProcess::spawn` is used directly, so there is no script and no call log to check, only
    // the exit status and output.
    auto child = velko::testing::ChildProcess::spawn({VELKO_RECORDER_BINARY});
    auto result = child.wait(5s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(child.out(), "");
    auto lines = child.errEvents();
    ASSERT_EQ(lines.size(), 1u) << child.err();
    EXPECT_EQ(lines[0]["code"], "no_input_device");
    EXPECT_EQ(lines[0]["message"], "no default input device");
    // The type is checked first so the comparison below runs on an integer. A nonzero value shows
    // the real failure status is passed through, unlike the scripted "no default device" case,
    // which reports 0.
    ASSERT_TRUE(lines[0]["osstatus"].is_number_integer());
    EXPECT_NE(lines[0]["osstatus"], 0);
}

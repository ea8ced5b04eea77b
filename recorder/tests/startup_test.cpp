// Start-up logic in process: the command line, the chunk size, the device
// queries, the tap and aggregate descriptions, and the sample rate.
#include "recorder/recorder.h"
#include "recorder/tests/scripted_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

using namespace velko;
using namespace velko::recorder;
using namespace velko::recorder::testing;
using namespace audio::selector;
using audio::ScriptedHal;
using nlohmann::json;

// Each accepted line must return no message and leave exactly the listed rate and chunk length. An
// empty line gives 48000 Hz and 200 ms, a sign and leading zeros are allowed on the chunk length,
// and a repeated flag keeps its last value. The rate takes decimal, exponent and hex-float forms:
// 0x1.5888p15 is (1 + 0x5888/0x10000) × 32768 = 32768 + 11332 = 44100.
TEST(Flags, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        double rate;
        std::int64_t chunkMs;
    } cases[] = {
        {{}, 48000.0, 200},
        {{"--chunk-ms", "10"}, 48000.0, 10},
        {{"--chunk-ms", "5000"}, 48000.0, 5000},
        {{"--chunk-ms", "+50"}, 48000.0, 50},
        {{"--chunk-ms", "0050"}, 48000.0, 50},
        {{"--sample-rate", "44100"}, 44100.0, 200},
        {{"--sample-rate", "4.41e4"}, 44100.0, 200},
        {{"--sample-rate", "0x1.5888p15"}, 44100.0, 200},
        {{"--sample-rate", "44100", "--sample-rate", "16000"}, 16000.0, 200},
        {{"--chunk-ms", "20", "--sample-rate", "8000", "--chunk-ms", "30"}, 8000.0, 30},
        {{"--sample-rate", "1e-300"}, 1e-300, 200},
        {{"--sample-rate", "1e300"}, 1e300, 200}, // finite: the chunk size is bounded instead
    };
    for (const auto& c : cases) {
        // A new scripted HAL and Recorder for every case, so flags parsed in one case cannot leak
        // into the next.
        ScriptedHal hal;
        Recorder state(hal);
        state.args = c.args;
        // A returned nullopt means the line was accepted; the arguments are printed when a check
        // fails so the failing case can be found.
        EXPECT_EQ(readRecorderFlags(state), std::nullopt) << ::testing::PrintToString(c.args);
        EXPECT_EQ(state.requestedRate, c.rate) << ::testing::PrintToString(c.args);
        EXPECT_EQ(state.chunkMs, c.chunkMs) << ::testing::PrintToString(c.args);
    }
}

// Each refused line must return exactly the listed message. Chunk lengths outside 10 to 5000,
// non-integers, surrounding spaces, values that overflow and missing values all give the chunk
// message. A following flag is taken as the value and refused, and a bad first value refuses the
// line even when a valid one comes later. An unknown argument is quoted back after "unknown flag",
// even when it is empty or a flag joined to its value with "=".
TEST(Flags, RefusedCommandLines) {
    // Copied into std::string so each case's expected message compares by content.
    const std::string rate = kSampleRateMessage;
    const std::string chunk = kChunkMsMessage;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--chunk-ms", "9"}, chunk},
        {{"--chunk-ms", "5001"}, chunk},
        {{"--chunk-ms", "1e2"}, chunk},
        {{"--chunk-ms", "50.0"}, chunk},
        {{"--chunk-ms", ""}, chunk},
        {{"--chunk-ms", " 50"}, chunk},
        {{"--chunk-ms", "50 "}, chunk},
        {{"--chunk-ms", "99999999999999999999"}, chunk},
        {{"--chunk-ms"}, chunk},
        {{"--chunk-ms", "--sample-rate", "44100"}, chunk},
        {{"--chunk-ms", "9", "--chunk-ms", "20"}, chunk},
        {{"--sample-rate", "0"}, rate},
        {{"--sample-rate", "-48000"}, rate},
        {{"--sample-rate", "abc"}, rate},
        {{"--sample-rate", "nan"}, rate},
        {{"--sample-rate", ""}, rate},
        {{"--sample-rate", " 48000"}, rate},
        {{"--sample-rate", "48000 "}, rate},
        {{"--sample-rate", "inf"}, rate},
        {{"--sample-rate", "infinity"}, rate},
        {{"--sample-rate", "1e999"}, rate}, // overflows to infinity
        {{"--sample-rate"}, rate},
        {{"--verbose"}, "unknown flag --verbose"},
        {{"48000"}, "unknown flag 48000"},
        {{"--sample-rate=44100"}, "unknown flag --sample-rate=44100"},
        {{""}, "unknown flag "},
        {{"--chunk-ms", "20", "-c"}, "unknown flag -c"},
    };
    for (const auto& c : cases) {
        ScriptedHal hal;
        Recorder state(hal);
        state.args = c.args;
        // Here the returned optional must hold the message itself, not merely be set.
        EXPECT_EQ(readRecorderFlags(state), c.message) << ::testing::PrintToString(c.args);
    }
}

// Each expected frame count is chunkMs × rate / 1000 with the fraction dropped in these cases: 33
// ms at 44100 Hz is 1455.3, giving 1455, and 25 ms is 1102.5, giving 1102. A result below one
// frame becomes 1 (10 ms at 99 Hz is 0.99). Huge rates, up to the largest double, stop at
// kMaxChunkFrames.
TEST(ChunkFrames, FollowsTheRateAndStaysInBounds) {
    struct Case {
        std::int64_t chunkMs;
        double rate;
        std::int64_t frames;
    } cases[] = {
        {200, 48000.0, 9600},
        {10, 44100.0, 441},
        {33, 44100.0, 1455},
        {10, 16000.0, 160},
        {25, 44100.0, 1102},
        {5000, 768000.0, 3840000},
        {10, 50.0, 1},
        {10, 99.0, 1},
        {10, 1e-300, 1},
        {5000, 1e300, kMaxChunkFrames},
        {5000, std::numeric_limits<double>::max(), kMaxChunkFrames},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computeChunkFrames(c.chunkMs, c.rate), c.frames) << c.chunkMs << " ms at " << c.rate;
    }
}

// The default input device's id and UID must come back as scriptWorkingSystem set them.
TEST(DeviceQueries, DefaultInputDeviceAndItsUID) {
    ScriptedHal hal;
    // Scripts the HAL with the microphone, tap and aggregate that the other start-up tests also
    // use.
    scriptWorkingSystem(hal);
    auto mic = defaultInputDevice(hal);
    EXPECT_EQ(mic.id, kMic);
    EXPECT_EQ(mic.uid, kMicUID);
    // A success that delivers no string is an empty UID, not a failure.
    hal.setString(kMic, kAudioDevicePropertyDeviceUID, std::nullopt);
    EXPECT_EQ(defaultInputDevice(hal).uid, "");
}

// inputBufferChannels must return one channel count per buffer of the aggregate's input stream
// configuration, in order, and an empty list for any failed or malformed read.
TEST(DeviceQueries, InputBufferChannels) {
    // Builds a script that stores raw bytes as the input-scope stream configuration, so lists that
    // setStreamConfiguration could not produce can be tested.
    auto withBytes = [](const std::vector<std::uint8_t>& bytes) {
        return [bytes](ScriptedHal& h) {
            ScriptedHal::Property p;
            p.bytes = bytes;
            h.setProperty(kAggregate, kAudioDevicePropertyStreamConfiguration, p, kAudioObjectPropertyScopeInput);
        };
    };
    // A list that claims three buffers but carries bytes for one.
    std::vector<std::uint8_t> truncated(offsetof(audio::AudioBufferList, mBuffers) + sizeof(audio::AudioBuffer), 0);
    // The buffer count sits at the start of the list; only one buffer's worth of bytes follows it.
    truncated[0] = 3;
    struct Case {
        std::string name;
        std::function<void(ScriptedHal&)> script;
        std::vector<std::int64_t> channels;
    } cases[] = {
        {"mono mic and tap", [](ScriptedHal& h) { h.setStreamConfiguration(kAggregate, {1, 1}); }, {1, 1}},
        {"two mic streams", [](ScriptedHal& h) { h.setStreamConfiguration(kAggregate, {2, 1, 1}); }, {2, 1, 1}},
        {"no buffers", [](ScriptedHal& h) { h.setStreamConfiguration(kAggregate, {}); }, {}},
        {"read refused",
         [](ScriptedHal& h) {
             // The size query works but the data read fails, which must still give no channels.
             h.setStatus(kAggregate, kAudioDevicePropertyStreamConfiguration, -1, kAudioObjectPropertyScopeInput);
         },
         {}},
        {"size refused",
         [](ScriptedHal& h) {
             // Here the size query fails, so no data read can follow it.
             h.setSizeStatus(kAggregate, kAudioDevicePropertyStreamConfiguration, -1, kAudioObjectPropertyScopeInput);
         },
         {}},
        {"size 0", withBytes({}), {}},
        {"shorter than its count", withBytes({1, 0}), {}},
        {"count beyond the bytes", withBytes(truncated), {}},
    };
    for (const auto& c : cases) {
        ScriptedHal hal;
        c.script(hal);
        EXPECT_EQ(inputBufferChannels(hal, kAggregate), c.channels) << c.name;
    }
}

// Creates the tap and then the aggregate device, and checks each description field for field; two
// runs show that the UUIDs are generated anew each time.
TEST(TapAndAggregate, DescriptionsCarryExactlyTheirValues) {
    // Uppercase hex in groups of 8-4-4-4-12 characters.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::vector<std::string> aggregateUIDs;
    // Each run has its own HAL, so a UID repeated across runs could only come from the code, not
    // from shared scripted state.
    for (int run = 0; run < 2; ++run) {
        ScriptedHal hal;
        scriptWorkingSystem(hal);
        Recorder state(hal);
        // Set by hand because defaultInputDevice is not called here; the aggregate names this UID
        // as its master and sole subdevice.
        state.mic.uid = kMicUID;
        // The tap must exist first, because the aggregate description refers to the tap's UUID.
        createTap(state);
        createAggregateDevice(state);
        EXPECT_EQ(state.tapID, kTap);
        EXPECT_EQ(state.aggregateID, kAggregate);

        // value() throws if no tap description was recorded, which fails the test.
        auto tap = hal.lastTapDescription().value();
        EXPECT_TRUE(tap.excludedProcesses.empty());
        EXPECT_EQ(tap.name, "Velko meeting capture");
        EXPECT_TRUE(tap.isPrivate);
        EXPECT_EQ(tap.muteBehavior, audio::TapMuteBehavior::unmuted);
        EXPECT_TRUE(std::regex_match(tap.uuid, uuid)) << tap.uuid;

        const std::string prefix = "velko.desktop.recorder.";
        // ASSERT ends this test before the UUID part is cut from a UID that lacks the prefix.
        ASSERT_EQ(state.aggregateUID.substr(0, prefix.size()), prefix);
        std::string aggregateUUID = state.aggregateUID.substr(prefix.size());
        EXPECT_TRUE(std::regex_match(aggregateUUID, uuid)) << aggregateUUID;
        EXPECT_NE(aggregateUUID, tap.uuid); // a UUID of its own, not the tap's
        aggregateUIDs.push_back(state.aggregateUID);

        json expected = {
            {"uid", state.aggregateUID},
            {"name", "Velko capture"},
            {"private", 1},
            {"master", kMicUID},
            {"subdevices", json::array({{{"uid", kMicUID}, {"drift", 1}}})},
            {"taps", json::array({{{"uid", tap.uuid}, {"drift", 1}}})},
            {"tapautostart", 1},
        };
        auto description = hal.lastAggregateDescription().value();
        EXPECT_EQ(description, expected);
        // Exactly seven keys, so an extra field would fail even if all expected fields matched.
        EXPECT_EQ(description.size(), 7u);
        // Integers stay integers: the platform dictionary wants numbers.
        EXPECT_TRUE(description["private"].is_number_integer());
        EXPECT_TRUE(description["taps"][0]["drift"].is_number_integer());
    }
    // The two runs must produce different aggregate UIDs.
    EXPECT_NE(aggregateUIDs[0], aggregateUIDs[1]);
}

// setAndReadSampleRate writes the requested rate to the aggregate and reads it back. actualRate
// takes the read-back value when it is a finite positive number and the requested rate otherwise.
// A refused write leaves the device at 48000, which is then read; a refused read falls back to
// 44100.
TEST(SampleRate, WrittenThenReadBackWithFallback) {
    // Captured by the lambdas below, which write these bit patterns into the device's stored rate.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        double requested;
        std::function<void(ScriptedHal::Property&)> device;
        double actual;
    } cases[] = {
        {"device takes the rate", 44100.0, [](ScriptedHal::Property&) {}, 44100.0},
        {"device keeps 48000", 44100.0, [](ScriptedHal::Property& p) { p.storeWrites = false; }, 48000.0},
        {"write refused, device at 48000", 44100.0, [](ScriptedHal::Property& p) { p.writeStatus = -1; }, 48000.0},
        {"read-back refused", 44100.0, [](ScriptedHal::Property& p) { p.readStatus = -1; }, 44100.0},
        {"read-back 0", 16000.0,
         [](ScriptedHal::Property& p) {
             p.storeWrites = false;
             // Eight zero bytes read back as the double 0.0, which must be rejected.
             p.bytes.assign(8, 0);
         },
         16000.0},
        {"read-back negative", 16000.0,
         [](ScriptedHal::Property& p) {
             p.storeWrites = false;
             double v = -44100.0;
             // Overwrites the double already stored for the property in place; the write is not
             // stored, so this is what the read returns.
             std::memcpy(p.bytes.data(), &v, 8);
         },
         16000.0},
        {"read-back not a number", 16000.0,
         [nan](ScriptedHal::Property& p) {
             p.storeWrites = false;
             std::memcpy(p.bytes.data(), &nan, 8);
         },
         16000.0},
        {"read-back infinite", 16000.0,
         [inf](ScriptedHal::Property& p) {
             p.storeWrites = false;
             std::memcpy(p.bytes.data(), &inf, 8);
         },
         16000.0},
        {"tiny rate, read-back refused", 50.0, [](ScriptedHal::Property& p) { p.readStatus = -1; }, 50.0},
    };
    for (const auto& c : cases) {
        ScriptedHal hal;
        scriptWorkingSystem(hal);
        // property() returns the stored property by reference, so each case's changes are in place
        // before the recorder runs.
        c.device(hal.property(kAggregate, kAudioDevicePropertyNominalSampleRate));
        Recorder state(hal);
        // Set directly because no aggregate is created in this test.
        state.aggregateID = kAggregate;
        state.requestedRate = c.requested;
        setAndReadSampleRate(state);
        // The requested rate must survive whatever the device answers.
        EXPECT_EQ(state.requestedRate, c.requested) << c.name;
        EXPECT_EQ(state.actualRate, c.actual) << c.name;
        // Exactly one write followed by one read, on the aggregate, in that order, for every case:
        // neither a failure nor an odd value causes a retry.
        EXPECT_EQ(hal.callLog(),
                  (std::vector<std::string>{"setPropertyData 200 nsrt glob", "getPropertyData 200 nsrt glob"}))
            << c.name;
    }
}

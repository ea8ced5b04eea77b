// The pulse backend against private servers: the device and process
// objects, listeners and the statuses without a server, read through the
// audio contract as the programs read them.
#include "platform/audio/pulse/pulse.h"
#include "tests/e2e/sound_server.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velko::e2e {
namespace {

using namespace audio;
using namespace audio::selector;
using testing::ChildProcess;

// Scope for stream configurations and process device lists, which are read on the input side.
constexpr auto kInputScope = kAudioObjectPropertyScopeInput;

// Every address here uses the main element; the scope is global unless given.
AudioObjectPropertyAddress address(std::uint32_t sel, std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    return {sel, scope, kAudioObjectPropertyElementMain};
}

// The string comes back only when the call succeeds, so a failure and a success with no string
// both give nullopt. The optional status lets a caller tell the two apart.
std::optional<std::string> stringOf(Hal& hal, AudioObjectID object, std::uint32_t sel, OSStatus* status = nullptr) {
    std::optional<std::string> text;
    OSStatus s = hal.getStringProperty(object, address(sel), text);
    if (status != nullptr) *status = s;
    return s == kNoErr ? text : std::nullopt;
}

// Asks for the size first and sizes the vector from it. A size of 0 skips the data read and gives
// an empty list with no error. The data read may report fewer bytes than the size query did, so
// the list is trimmed to what was written. Any failure gives an empty list, with the failing
// status passed out.
std::vector<AudioObjectID> idsOf(Hal& hal, AudioObjectID object, std::uint32_t sel, std::uint32_t scope,
                                 OSStatus* status = nullptr) {
    std::uint32_t size = 0;
    OSStatus s = hal.getPropertyDataSize(object, address(sel, scope), size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (s == kNoErr && size > 0) s = hal.getPropertyData(object, address(sel, scope), size, ids.data());
    if (status != nullptr) *status = s;
    if (s != kNoErr) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// EXPECT, not ASSERT: a failed read is reported but the caller continues with kUnknownObject.
AudioObjectID defaultInput(Hal& hal) {
    AudioObjectID id = kUnknownObject;
    EXPECT_EQ(getProperty(hal, kSystemObject, kAudioHardwarePropertyDefaultInputDevice, id), kNoErr);
    return id;
}

// Starts at 7, neither 0 nor 1, so a read that writes nothing cannot pass for either answer.
std::uint32_t isAlive(Hal& hal, AudioObjectID device) {
    std::uint32_t alive = 7;
    EXPECT_EQ(getProperty(hal, device, kAudioDevicePropertyDeviceIsAlive, alive), kNoErr);
    return alive;
}

// Gives {999} when either read fails, a list no real configuration matches, so a failed read shows
// up in the comparison.
std::vector<std::uint32_t> streamChannels(Hal& hal, AudioObjectID device, std::uint32_t scope) {
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(device, address(kAudioDevicePropertyStreamConfiguration, scope), size) != kNoErr) {
        return {999};
    }
    std::vector<std::uint8_t> block(size);
    if (hal.getPropertyData(device, address(kAudioDevicePropertyStreamConfiguration, scope), size, block.data()) !=
        kNoErr) {
        return {999};
    }
    // The raw bytes are read as a buffer list whose count says how many entries follow.
    const auto* list = reinterpret_cast<const AudioBufferList*>(block.data());
    std::vector<std::uint32_t> channels;
    channels.reserve(list->mNumberBuffers);
    for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) channels.push_back(list->mBuffers[i].mNumberChannels);
    return channels;
}

// What one process object answers.
struct ProcessView {
    // Object id of the process, compared across calls to show that a process keeps one object.
    AudioObjectID id = 0;
    std::optional<std::string> bundleId;
    // Nonzero while the process's stream actually records; a corked stream reads 0.
    std::uint32_t runningInput = 0;
    std::int32_t pid = 0;
    // One UID per input device the process uses.
    std::vector<std::string> deviceUIDs;
};

// Reads each property on its own for every listed process object. A failed read leaves its field
// at 0 or nullopt instead of dropping the process, so every listed object yields a view.
std::vector<ProcessView> processes(Hal& hal) {
    std::vector<ProcessView> views;
    for (auto id :
         idsOf(hal, kSystemObject, kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal)) {
        ProcessView view;
        view.id = id;
        view.bundleId = stringOf(hal, id, kAudioProcessPropertyBundleID);
        getProperty(hal, id, kAudioProcessPropertyIsRunningInput, view.runningInput);
        getProperty(hal, id, kAudioProcessPropertyPID, view.pid);
        for (auto device : idsOf(hal, id, kAudioProcessPropertyDevices, kInputScope)) {
            // A device whose UID cannot be read is listed as "?".
            view.deviceUIDs.push_back(stringOf(hal, device, kAudioDevicePropertyDeviceUID).value_or("?"));
        }
        views.push_back(view);
    }
    return views;
}

// Returns the first view with this pid. The pointer points into the vector and is only valid while
// that vector lives.
const ProcessView* withPid(const std::vector<ProcessView>& views, pid_t pid) {
    for (const auto& view : views) {
        if (view.pid == pid) return &view;
    }
    return nullptr;
}

// Counts listener runs and remembers the thread they ran on.
struct ListenerLog {
    // Listener blocks run on the queue's thread while the test thread reads the counts.
    std::mutex mutex;
    int runs = 0;
    pthread_t thread{};

    // Adds the number of changed addresses passed to the block, so one run reporting two addresses
    // counts twice.
    PropertyListener block() {
        return [this](std::uint32_t count, const AudioObjectPropertyAddress*) {
            std::lock_guard lock(mutex);
            runs += static_cast<int>(count);
            // Keeps the thread of the latest run, for comparison with threadOf.
            thread = ::pthread_self();
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return runs;
    }
};

// Runs an empty block synchronously on the queue to find the thread it ran on; the listener test
// compares that thread with the thread its listeners ran on.
pthread_t threadOf(dispatch::Queue& queue) {
    pthread_t thread{};
    queue.sync([&] { thread = ::pthread_self(); });
    return thread;
}

// The test stream prints a line once it has started; a stream that never starts is reported, but
// the child is still returned.
ChildProcess startStream(const SoundServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> argv{VELKO_TEST_STREAM};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = server.spawn(argv);
    EXPECT_TRUE(child.waitForOutLines(1)) << "test stream did not start: " << child.err();
    return child;
}

// Each test gets a fresh private server and a new HAL, and the whole suite runs against both
// server kinds.
class PulseHalTest : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        std::string error;
        server_ = SoundServer::start(GetParam(), false, error);
        ASSERT_TRUE(server_) << error;
        // The server's environment must be in this process before the HAL is made, so that the HAL
        // connects to this server.
        server_->exportToThisProcess();
        hal_ = makePulseHal("velko pulse test");
    }
    void TearDown() override {
        // The HAL goes first so that its connection closes before its server stops.
        hal_.reset();
        server_.reset();
    }

    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<Hal> hal_;
};

TEST_P(PulseHalTest, DefaultSourceIsTheDefaultInputDevice) {
    AudioObjectID mic = defaultInput(*hal_);
    ASSERT_NE(mic, kUnknownObject);
    // Asking again must give the same id: a source keeps its object.
    EXPECT_EQ(defaultInput(*hal_), mic) << "one source, one id";
    EXPECT_EQ(stringOf(*hal_, mic, kAudioDevicePropertyDeviceUID), "micfeed.monitor");
    EXPECT_EQ(isAlive(*hal_, mic), 1u);
    double rate = 0;
    EXPECT_EQ(getProperty(*hal_, mic, kAudioDevicePropertyNominalSampleRate, rate), kNoErr);
    EXPECT_EQ(rate, 48000.0);
    // One stereo input stream.
    EXPECT_EQ(streamChannels(*hal_, mic, kInputScope), std::vector<std::uint32_t>{2});
    // The source's rate is not ours to change.
    double other = 16000;
    // Writing the rate of a source is refused; the test only requires a failure status, not a
    // particular code.
    EXPECT_NE(hal_->setPropertyData(mic, address(kAudioDevicePropertyNominalSampleRate), sizeof other, &other), kNoErr);

    // Short buffers and unknown objects or properties are refused.
    std::uint16_t tooSmall = 0;
    // A 2-byte buffer is smaller than an object id, so the read must fail with kBadPropertySize.
    std::uint32_t size = sizeof tooSmall;
    EXPECT_EQ(hal_->getPropertyData(kSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), size, &tooSmall),
              pulse::kBadPropertySize);
    std::uint32_t value = 0;
    // An id no object has gives kAudioHardwareBadObjectError.
    EXPECT_EQ(getProperty(*hal_, 0xdead, kAudioDevicePropertyDeviceIsAlive, value), kAudioHardwareBadObjectError);
    // A process property asked of a device gives kAudioHardwareUnknownPropertyError: the object
    // exists but lacks the property.
    EXPECT_EQ(getProperty(*hal_, mic, kAudioProcessPropertyPID, value), kAudioHardwareUnknownPropertyError);
}

TEST_P(PulseHalTest, ListenersHearDefaultSourceChangesAndLostSources) {
    // Listeners deliver on this serial queue; threadOf later checks that they ran on it.
    auto queue = dispatch::Queue::serial("velko.test.listeners", dispatch::Qos::defaultQos);
    AudioObjectID mic = defaultInput(*hal_);
    ListenerLog defaultChanges, micLost;
    ASSERT_EQ(hal_->addPropertyListener(kSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), *queue,
                                        defaultChanges.block()),
              kNoErr);
    ASSERT_EQ(hal_->addPropertyListener(mic, address(kAudioDevicePropertyDeviceIsAlive), *queue, micLost.block()),
              kNoErr);

    // pactl prints the index of the loaded module; the test later unloads it by that index.
    auto module = server_->pactl({"load-module", "module-null-sink", "sink_name=othermic", "rate=48000"});
    // A change of the default sink is not a change of the default input.
    server_->pactl({"set-default-sink", "othermic"});
    // Makes the new sink's monitor the default source, which must fire the default-input listener.
    server_->pactl({"set-default-source", "othermic.monitor"});
    ASSERT_TRUE(eventually([&] { return defaultChanges.count() >= 1; }));
    AudioObjectID other = defaultInput(*hal_);
    EXPECT_NE(other, mic);
    EXPECT_EQ(stringOf(*hal_, other, kAudioDevicePropertyDeviceUID), "othermic.monitor");
    EXPECT_EQ(isAlive(*hal_, mic), 1u) << "the old default is still there";
    // The default-input listener must have run on the queue it was added with.
    EXPECT_TRUE(pthread_equal(defaultChanges.thread, threadOf(*queue))) << "delivered on the queue named";

    ListenerLog otherLost;
    ASSERT_EQ(hal_->addPropertyListener(other, address(kAudioDevicePropertyDeviceIsAlive), *queue, otherLost.block()),
              kNoErr);
    // The module index is the output's first line; unloading removes the sink and with it the
    // othermic.monitor source.
    server_->pactl({"unload-module", module.substr(0, module.find('\n'))});
    ASSERT_TRUE(eventually([&] { return otherLost.count() >= 1; }));
    // A device whose source is gone reads as not alive, and its UID read fails.
    EXPECT_EQ(isAlive(*hal_, other), 0u);
    OSStatus status = kNoErr;
    EXPECT_EQ(stringOf(*hal_, other, kAudioDevicePropertyDeviceUID, &status), std::nullopt);
    EXPECT_NE(status, kNoErr);
    // The server falls back to another default source: one more change.
    ASSERT_TRUE(eventually([&] { return defaultChanges.count() >= 2; }));
    // Gives any further notifications time to arrive, so the count of exactly two is meaningful.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(defaultChanges.count(), 2);
    EXPECT_EQ(micLost.count(), 0) << "only the source that went is reported";
    EXPECT_EQ(isAlive(*hal_, mic), 1u);
}

TEST_P(PulseHalTest, RecordingProcessesAreProcessObjects) {
    auto recorder = server_->spawn({"parecord", "--latency-msec=20", "-d", "micfeed.monitor", "/dev/null"});
    // A corked stream has a device but does not record; it is compared with the running parecord
    // below.
    auto corked = startStream(*server_, {"--corked", "--device", "speakers.monitor", "--app-id", "org.example.Paused"});
    // A new stream may be listed for a moment before it is connected.
    ASSERT_TRUE(eventually([&] {
        auto views = processes(*hal_);
        const auto* listed = withPid(views, recorder.pid());
        const auto* paused = withPid(views, corked.pid());
        return listed != nullptr && listed->runningInput != 0 && !listed->deviceUIDs.empty() && paused != nullptr &&
               !paused->deviceUIDs.empty();
    }));

    auto views = processes(*hal_);
    const auto* parecord = withPid(views, recorder.pid());
    ASSERT_NE(parecord, nullptr);
    // parecord sets no application id, so the bundle id comes from the binary it runs.
    EXPECT_EQ(parecord->bundleId, "pacat") << "the binary when there is no application id";
    EXPECT_EQ(parecord->runningInput, 1u);
    EXPECT_EQ(parecord->deviceUIDs, std::vector<std::string>{"micfeed.monitor"});

    const auto* paused = withPid(views, corked.pid());
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->bundleId, "org.example.Paused");
    EXPECT_EQ(paused->runningInput, 0u) << "a corked stream is not running input";
    EXPECT_EQ(paused->deviceUIDs, std::vector<std::string>{"speakers.monitor"});

    // The same process keeps its object while it records.
    EXPECT_EQ(withPid(processes(*hal_), recorder.pid())->id, parecord->id);

    recorder.sendSignal(SIGINT);
    recorder.wait();
    // Once parecord exits its process object leaves the list, and its old id then reports
    // kAudioHardwareBadObjectError.
    ASSERT_TRUE(eventually([&] { return withPid(processes(*hal_), recorder.pid()) == nullptr; }));
    std::uint32_t running = 0;
    EXPECT_EQ(getProperty(*hal_, parecord->id, kAudioProcessPropertyIsRunningInput, running),
              kAudioHardwareBadObjectError)
        << "a process that stopped recording is gone";
}

// Peak-detecting streams at 25 Hz count as level meters whatever their name, and are left out of
// the process list; a peak stream at the source's full rate is a recorder.
TEST_P(PulseHalTest, LevelMetersAreNotMicrophoneUse) {
    // Volume controls meter at 25 Hz with the peak-detect flag; their stream
    // is called "Peak detect" in English, anything in other languages.
    const std::vector<std::vector<std::string>> meters{
        {"--peak", "--rate", "25", "--name", "Spitzenwert", "--device", "micfeed.monitor"},
        {"--peak", "--rate", "25", "--name", "Peak detect"},
    };
    std::vector<ChildProcess> running;
    // Reserved up front so the children are not moved while the vector grows.
    running.reserve(meters.size());
    for (const auto& args : meters) running.push_back(startStream(*server_, args));
    auto recorder = startStream(*server_, {"--device", "micfeed.monitor", "--name", "Meeting"});
    // The flag at the source's own rate: nothing is resampled, so the
    // stream gets the full signal, and it records like any other.
    auto fullRate =
        startStream(*server_, {"--peak", "--rate", "48000", "--name", "Peak detect", "--device", "micfeed.monitor"});
    // Waits for both recorders to be listed; the meters, started first, should be connected by
    // then.
    ASSERT_TRUE(eventually([&] {
        auto views = processes(*hal_);
        return withPid(views, recorder.pid()) != nullptr && withPid(views, fullRate.pid()) != nullptr;
    }));
    auto views = processes(*hal_);
    for (const auto& meter : running) {
        EXPECT_EQ(withPid(views, meter.pid()), nullptr) << "meter " << meter.pid() << " listed";
    }
    // The server still lists the meters' streams; only the backend's process list leaves them out.
    EXPECT_EQ(server_->sourceOutputs().size(), meters.size() + 2) << "the meters do record";
}

// A stopped server must mark its devices dead, and a new server must bring new device objects.
TEST_P(PulseHalTest, ALostServerEndsItsDevices) {
    auto queue = dispatch::Queue::serial("velko.test.lost", dispatch::Qos::defaultQos);
    AudioObjectID mic = defaultInput(*hal_);
    ListenerLog lost;
    ASSERT_EQ(hal_->addPropertyListener(mic, address(kAudioDevicePropertyDeviceIsAlive), *queue, lost.block()), kNoErr);
    // The listener on the microphone's alive flag must hear the server go.
    server_->stop();
    ASSERT_TRUE(eventually([&] { return lost.count() >= 1; }));
    std::uint32_t alive = 1;
    // With no server every read fails with kNotRunning, including reads of devices that existed.
    EXPECT_EQ(getProperty(*hal_, mic, kAudioDevicePropertyDeviceIsAlive, alive), pulse::kNotRunning);

    // A server that comes back is found again; the old device stays gone.
    std::string error;
    auto again = SoundServer::start(GetParam(), false, error);
    ASSERT_TRUE(again) << error;
    // The replacement server's environment replaces the old one in this process; the same HAL must
    // find it without being recreated.
    again->exportToThisProcess();
    AudioObjectID now = kUnknownObject;
    ASSERT_TRUE(eventually(
        [&] { return getProperty(*hal_, kSystemObject, kAudioHardwarePropertyDefaultInputDevice, now) == kNoErr; }));
    // The new default source gets a new id even though its UID is the same.
    EXPECT_NE(now, mic);
    EXPECT_EQ(stringOf(*hal_, now, kAudioDevicePropertyDeviceUID), "micfeed.monitor");
    // The old id stays dead after the server returns.
    EXPECT_EQ(isAlive(*hal_, mic), 0u);
}

// An aggregate with one microphone as master and only subdevice and one tap, both with drift 1:
// the shape the backend accepts.
AggregateDescription aggregateOf(const std::string& uid, const std::string& micUID, const std::string& tapUUID) {
    return {{"uid", uid},
            {"name", "Test capture"},
            {"private", 1},
            {"master", micUID},
            {"subdevices", {{{"uid", micUID}, {"drift", 1}}}},
            {"taps", {{{"uid", tapUUID}, {"drift", 1}}}},
            {"tapautostart", 1}};
}

// The EXPECT reports a failed read; the caller then sees 0.
double nominalRate(Hal& hal, AudioObjectID device) {
    double rate = 0;
    EXPECT_EQ(getProperty(hal, device, kAudioDevicePropertyNominalSampleRate, rate), kNoErr);
    return rate;
}

// What the IO callback received, and whether it ever ran beside another
// block of its queue (`asQueueBlock` wraps those).
struct CycleLog {
    std::mutex mutex;
    // One entry per cycle, e.g. "2:2/160,1/160" for a stereo buffer and a mono buffer of 160
    // frames each.
    std::vector<std::string> shapes; // "buffers:channels/frames,channels/frames"
    // Number of blocks currently inside asQueueBlock; a second one entering sets overlapped.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    // Wraps IO cycles and the test's busy blocks alike, so any two of them running at once sets
    // overlapped.
    void asQueueBlock(const std::function<void()>& work) {
        if (running.fetch_add(1) != 0) overlapped = true;
        work();
        running.fetch_sub(1);
    }

    // Records only the input buffer list; the timestamps and output list are ignored.
    IOBlock block() {
        return [this](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
                      const AudioTimeStamp*) { asQueueBlock([&] { record(input); }); };
    }

    // Frames are bytes / 4 / channels, treating samples as 4 bytes wide: 1280 bytes in 2 channels
    // give 160 frames. A zero channel count is treated as 1 so the division cannot be by zero.
    void record(const AudioBufferList* input) {
        std::string shape = std::to_string(input->mNumberBuffers) + ":";
        const AudioBuffer* buffers = input->mBuffers;
        for (std::uint32_t i = 0; i < input->mNumberBuffers; ++i) {
            std::uint32_t channels = buffers[i].mNumberChannels;
            shape += (i ? "," : "") + std::to_string(channels) + "/" +
                     std::to_string(buffers[i].mDataByteSize / 4 / std::max<std::uint32_t>(channels, 1));
        }
        std::lock_guard lock(mutex);
        shapes.push_back(shape);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return shapes.size();
    }
};

// A stream without a "corked" field counts as corked.
std::size_t uncorkedStreams(const SoundServer& server) {
    std::size_t n = 0;
    for (const auto& stream : server.sourceOutputs()) n += stream.value("corked", true) ? 0 : 1;
    return n;
}

// Covers the aggregate's full life: refused shapes, the rate property and its listeners, IO cycles
// and their timing, start, stop and restart, and teardown that leaves no streams.
TEST_P(PulseHalTest, AggregateDeviceDeliversEqualCyclesFromMicrophoneAndTap) {
    auto queue = dispatch::Queue::serial("velko.test.io", dispatch::Qos::userInitiated);
    AudioObjectID mic = defaultInput(*hal_);
    auto micUID = stringOf(*hal_, mic, kAudioDevicePropertyDeviceUID).value_or("");
    // A tap that excludes no process.
    auto tapDescription = hal_->monoGlobalTapButExcludeProcesses({});
    tapDescription.name = "Test tap";
    AudioObjectID tap = kUnknownObject;
    ASSERT_EQ(hal_->createProcessTap(tapDescription, tap), kNoErr);
    ASSERT_NE(tap, kUnknownObject);

    // Shapes other than one microphone and one tap are refused.
    AudioObjectID refused = kUnknownObject;
    // An unknown microphone, an unknown tap and a description missing both must all fail.
    EXPECT_NE(hal_->createAggregateDevice(aggregateOf("x", "no.such.source", tapDescription.uuid), refused), kNoErr);
    EXPECT_NE(hal_->createAggregateDevice(aggregateOf("x", micUID, "NO-SUCH-TAP"), refused), kNoErr);
    EXPECT_NE(hal_->createAggregateDevice(AggregateDescription{{"uid", "x"}}, refused), kNoErr);
    // After the refusals the output id must still be kUnknownObject.
    EXPECT_EQ(refused, kUnknownObject);

    AudioObjectID device = kUnknownObject;
    ASSERT_EQ(hal_->createAggregateDevice(aggregateOf("test.aggregate", micUID, tapDescription.uuid), device), kNoErr);
    EXPECT_EQ(stringOf(*hal_, device, kAudioDevicePropertyDeviceUID), "test.aggregate");
    EXPECT_EQ(nominalRate(*hal_, device), 48000.0) << "the microphone's rate until one is written";
    // The microphone's stereo buffer comes first, then the tap's mono buffer.
    EXPECT_EQ(streamChannels(*hal_, device, kInputScope), (std::vector<std::uint32_t>{2, 1}));

    // The rate written is the rate the streams run at; the server resamples.
    // Each change is told to the rate's listeners.
    ListenerLog rateChanges;
    ASSERT_EQ(
        hal_->addPropertyListener(device, address(kAudioDevicePropertyNominalSampleRate), *queue, rateChanges.block()),
        kNoErr);
    // Pairs of value written and rate read back. 22050.4 reads as 22050; 100 and NaN are refused
    // and leave 22050; writing 16000 a second time changes nothing. So only 44100, 22050 and 16000
    // count as changes.
    const std::vector<std::pair<double, double>> writes{{44100, 44100},        {22050.4, 22050}, {100, 22050},
                                                        {std::nan(""), 22050}, {16000, 16000},   {16000, 16000}};
    for (auto [written, expected] : writes) {
        hal_->setPropertyData(device, address(kAudioDevicePropertyNominalSampleRate), sizeof written, &written);
        EXPECT_EQ(nominalRate(*hal_, device), expected) << "after writing " << written;
    }
    // Runs any listener blocks still queued before the count is read.
    queue->sync([] {});
    EXPECT_EQ(rateChanges.count(), 3) << "44100, 22050 and 16000 Hz";

    CycleLog log;
    std::optional<IOProcID> proc;
    ASSERT_EQ(hal_->createIOProcIDWithBlock(proc, device, *queue, log.block()), kNoErr);
    ASSERT_TRUE(proc);
    ASSERT_EQ(hal_->deviceStart(device, *proc), kNoErr);
    // Waits for delivery to settle before timing it.
    ASSERT_TRUE(eventually([&] { return log.count() >= 10; }));
    auto first = log.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto perHalfSecond = log.count() - first;
    // 500 ms at one cycle per 10 ms is about 50 cycles; 30 to 70 leaves room for scheduling.
    EXPECT_GE(perHalfSecond, 30u) << "about every 10 ms";
    EXPECT_LE(perHalfSecond, 70u);
    {
        std::lock_guard lock(log.mutex);
        // Each cycle must carry 160 frames in both buffers, 10 ms at the 16000 Hz written last.
        for (const auto& shape : log.shapes) ASSERT_EQ(shape, "2:2/160,1/160") << "equal frames, 10 ms at 16 kHz";
    }
    // Cycles run as blocks of the queue: never beside its other blocks,
    // whether the queue is idle when a cycle comes or busy with work. The
    // queue is kept busy (a few 2 ms blocks waiting) until ten more cycles
    // have come.
    auto beforeBusy = log.count();
    // Keeps at most three busy blocks queued at once, so cycles compete with a full queue without
    // it growing without bound.
    std::atomic<int> waiting{0};
    // Bounds the loop when cycles stop coming; the EXPECT below then fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.count() < beforeBusy + 10 && std::chrono::steady_clock::now() < deadline) {
        if (waiting.load() < 3) {
            waiting.fetch_add(1);
            queue->async([&] {
                // Wrapped like the cycles, so a cycle running beside this block would set
                // overlapped.
                log.asQueueBlock([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
                waiting.fetch_sub(1);
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Lets all queued busy blocks finish before the checks.
    queue->sync([] {});
    EXPECT_GE(log.count(), beforeBusy + 10) << "cycles go on while the queue is busy";
    EXPECT_FALSE(log.overlapped);
    // The microphone stream and the tap stream are both running.
    EXPECT_EQ(uncorkedStreams(*server_), 2u);

    // Stopped: nothing more is delivered, and the streams are corked.
    ASSERT_EQ(hal_->deviceStop(device, *proc), kNoErr);
    // Runs any cycle already queued, so the count taken next is final for the stopped device.
    queue->sync([] {});
    auto stoppedAt = log.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.count(), stoppedAt);
    EXPECT_EQ(uncorkedStreams(*server_), 0u);
    // Stopping corks the two streams but keeps them on the server, so a new start can resume them.
    EXPECT_EQ(server_->sourceOutputs().size(), 2u);

    ASSERT_EQ(hal_->deviceStart(device, *proc), kNoErr);
    EXPECT_TRUE(eventually([&] { return log.count() >= stoppedAt + 10; })) << "started again";

    ASSERT_EQ(hal_->deviceStop(device, *proc), kNoErr);
    EXPECT_EQ(hal_->destroyIOProcID(device, *proc), kNoErr);
    EXPECT_EQ(hal_->destroyAggregateDevice(device), kNoErr);
    EXPECT_EQ(hal_->destroyProcessTap(tap), kNoErr);
    // After the device and tap are destroyed the server must drop every stream.
    EXPECT_TRUE(eventually([&] { return server_->sourceOutputs().empty(); })) << "nothing left on the server";
}

// A start opens the streams and waits for the server with the lock let go.
// Another thread that meanwhile adds a callback and destroys the device
// leaves the start with an error, and nothing behind.
TEST_P(PulseHalTest, ADeviceDestroyedWhileItsStartWaitsForTheServer) {
    auto queue = dispatch::Queue::serial("velko.test.io", dispatch::Qos::userInitiated);
    auto micUID = stringOf(*hal_, defaultInput(*hal_), kAudioDevicePropertyDeviceUID).value_or("");
    auto tapDescription = hal_->monoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = kUnknownObject;
    ASSERT_EQ(hal_->createProcessTap(tapDescription, tap), kNoErr);
    AudioObjectID device = kUnknownObject;
    ASSERT_EQ(hal_->createAggregateDevice(aggregateOf("test.aggregate", micUID, tapDescription.uuid), device), kNoErr);
    CycleLog log;
    std::optional<IOProcID> proc;
    ASSERT_EQ(hal_->createIOProcIDWithBlock(proc, device, *queue, log.block()), kNoErr);

    // A stopped server cannot answer, so the start below stays blocked inside the HAL.
    server_->signalServer(SIGSTOP);
    std::atomic<OSStatus> started{kNoErr};
    std::atomic<bool> returned{false};
    std::thread starter([&] {
        // Runs on its own thread because it blocks until the server is continued.
        started = hal_->deviceStart(device, *proc);
        returned = true;
    });
    // The start is waiting for the frozen server by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still waiting after 300 ms, so the calls below run while the start has let go of the lock.
    EXPECT_FALSE(returned);
    // Callbacks enough to move the device's list of them; the device's
    // destruction takes them with it.
    for (int i = 0; i < 16; ++i) {
        // Sixteen more callbacks grow the device's list while the start is waiting.
        std::optional<IOProcID> another;
        EXPECT_EQ(hal_->createIOProcIDWithBlock(another, device, *queue, log.block()), kNoErr);
    }
    // Destroys the device, taking all its callbacks with it, while the start still waits.
    EXPECT_EQ(hal_->destroyAggregateDevice(device), kNoErr);
    // Lets the server answer, so the blocked start can return.
    server_->signalServer(SIGCONT);
    starter.join();

    EXPECT_EQ(started, kAudioHardwareBadObjectError) << "the device went while the start waited";
    // The first callback went with the device, so stopping it also fails.
    EXPECT_EQ(hal_->deviceStop(device, *proc), kAudioHardwareBadObjectError);
    queue->sync([] {});
    // No cycle ran at any point, even though the server eventually answered the start.
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(hal_->destroyProcessTap(tap), kNoErr);
    EXPECT_TRUE(eventually([&] { return server_->sourceOutputs().empty(); })) << "nothing left on the server";
}

// The default output device tracks the default sink and is running only while some stream plays to
// it.
TEST_P(PulseHalTest, DefaultOutputIsTheDefaultSinkRunningWhileAStreamPlaysToIt) {
    auto defaultOutput = [&] {
        AudioObjectID id = kUnknownObject;
        EXPECT_EQ(getProperty(*hal_, kSystemObject, kAudioHardwarePropertyDefaultOutputDevice, id), kNoErr);
        return id;
    };
    auto running = [&](AudioObjectID device) {
        std::uint32_t value = 7;
        EXPECT_EQ(getProperty(*hal_, device, kAudioDevicePropertyDeviceIsRunningSomewhere, value), kNoErr);
        return value;
    };
    auto play = [&](const std::string& sink) {
        // exec makes pacat the shell's process, so the signal sent to the child reaches it;
        // /dev/zero keeps it playing until stopped.
        return server_->spawnShell("exec pacat --raw --latency-msec=20 -d " + sink + " </dev/zero");
    };
    const AudioObjectID speakers = defaultOutput();
    ASSERT_NE(speakers, kUnknownObject);
    EXPECT_EQ(isAlive(*hal_, speakers), 1u);
    double rate = 0;
    EXPECT_EQ(getProperty(*hal_, speakers, kAudioDevicePropertyNominalSampleRate, rate), kNoErr);
    EXPECT_EQ(rate, 48000.0);

    // Recording the sink's monitor, as the tap does, is not playing to it;
    // nor is playing to another sink.
    auto monitor = startStream(*server_, {"--device", "speakers.monitor"});
    auto elsewhere = play("headphones");
    // A tab appears once any sink input is listed, so the player on headphones is connected before
    // the check.
    ASSERT_TRUE(
        eventually([&] { return server_->pactl({"list", "short", "sink-inputs"}).find('\t') != std::string::npos; }));
    // Neither recording the monitor nor playing to another sink makes the speakers run.
    EXPECT_EQ(running(speakers), 0u);

    auto player = play("speakers");
    EXPECT_TRUE(eventually([&] { return running(speakers) == 1u; }));
    player.sendSignal(SIGTERM);
    player.wait();
    EXPECT_TRUE(eventually([&] { return running(speakers) == 0u; }));

    // Another default sink is another device, with its own streams.
    server_->pactl({"set-default-sink", "headphones"});
    EXPECT_TRUE(eventually([&] { return defaultOutput() != speakers; }));
    // The player on headphones still runs, so the new default output is running.
    EXPECT_EQ(running(defaultOutput()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseHalTest, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& info) { return kindName(info.param); });

TEST(PulseHalWithoutSink, NoTapWithoutASink) {
    std::string error;
    auto server = SoundServer::start(ServerKind::pulseaudio, false, error);
    ASSERT_TRUE(server) << error;
    server->exportToThisProcess();
    // Every null sink module is unloaded, leaving the server with no sink; each line starts with
    // the module's index followed by a tab.
    for (const auto& line : server->modules()) {
        if (line.find("module-null-sink") != std::string::npos)
            server->pactl({"unload-module", line.substr(0, line.find('\t'))});
    }
    auto hal = makePulseHal("velko pulse test");
    auto description = hal->monoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = kUnknownObject;
    // With no sink the tap cannot be created: kBadDevice, and no object id.
    EXPECT_EQ(hal->createProcessTap(description, tap), pulse::kBadDevice);
    EXPECT_EQ(tap, kUnknownObject);
}

TEST(PulseHalWithoutServer, EveryCallFailsWithOneStatus) {
    // mkdtemp replaces the X's and creates an empty directory, which serves as a runtime directory
    // and socket path where no server can be found.
    char pattern[] = "/tmp/velko-noserver.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    ::setenv("PULSE_SERVER", (std::string("unix:") + pattern + "/pulse/native").c_str(), 1);
    ::unsetenv("DISPLAY");
    auto hal = makePulseHal("velko pulse test");
    auto queue = dispatch::Queue::serial("velko.test.none", dispatch::Qos::defaultQos);
    // Two rounds, so a repeated call fails with the same kNotRunning status as the first.
    for (int round = 0; round < 2; ++round) {
        AudioObjectID id = 5;
        EXPECT_EQ(getProperty(*hal, kSystemObject, kAudioHardwarePropertyDefaultInputDevice, id), pulse::kNotRunning);
        // The failed read must not write the output value.
        EXPECT_EQ(id, 5u) << "the value is left as it was";
        EXPECT_EQ(getProperty(*hal, kSystemObject, kAudioHardwarePropertyDefaultOutputDevice, id), pulse::kNotRunning);
        std::uint32_t size = 0;
        EXPECT_EQ(hal->getPropertyDataSize(kSystemObject, address(kAudioHardwarePropertyProcessObjectList), size),
                  pulse::kNotRunning);
        std::optional<std::string> text;
        EXPECT_EQ(hal->getStringProperty(0x100, address(kAudioDevicePropertyDeviceUID), text), pulse::kNotRunning);
        EXPECT_EQ(hal->addPropertyListener(kSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), *queue,
                                           [](std::uint32_t, const AudioObjectPropertyAddress*) {}),
                  pulse::kNotRunning);
        AudioObjectID tap = kUnknownObject;
        EXPECT_EQ(hal->createProcessTap(hal->monoGlobalTapButExcludeProcesses({}), tap), pulse::kNotRunning);
    }
    ::rmdir(pattern);
}

} // namespace
} // namespace velko::e2e

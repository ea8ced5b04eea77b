// The pulse backend's objects and properties: the system object, sources as
// devices and recording processes as process objects. What the server knows
// is cached and refetched after the server announces a change, so polling an
// unchanged server costs no round trip.
#include "platform/audio/pulse/pulse.h"

#include "platform/audio/buffer_list.h"
#include "platform/audio/pulse/pulse_hal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace velko::audio {

std::unique_ptr<Hal> makePulseHal(const std::string& applicationName) {
    return std::make_unique<pulse::PulseHal>(applicationName);
}

// On Linux the server sees this program under glibc's program_invocation_short_name, the invoked
// name with any directory part removed.
std::unique_ptr<Hal> makeSystemHal() { return makePulseHal(program_invocation_short_name); }

namespace pulse {
namespace {

using namespace selector;

// Lays the ids out back to back as raw bytes, in the layout an AudioObjectID array property is
// read in: three ids give 12 bytes. An empty list leaves the bytes empty and skips the copy, since
// data() of an empty vector may be null.
void putIds(std::vector<std::uint8_t>& bytes, const std::vector<AudioObjectID>& ids) {
    bytes.resize(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
}

// How long the server may name no default source before that is announced.
constexpr pa_usec_t kNoDefaultSourceGraceUsec = 300 * PA_USEC_PER_MSEC;

// A property's bytes as the client set them. A name that is not valid UTF-8
// is kept as binary data, which the string accessor refuses to hand out: a
// client must not hide behind such a name, so the bytes are taken as they
// are (the programs replace what is not UTF-8) and the terminating NUL of a
// text value dropped.
std::optional<std::string> propertyBytes(const pa_proplist* properties, const char* name) {
    const void* data = nullptr;
    std::size_t size = 0;
    // nullopt only when the property is absent; a property that holds nothing but NULs comes back
    // as an empty string. Every trailing NUL is stripped, so a 7-byte "pw-cat\0" becomes "pw-cat".
    if (pa_proplist_get(properties, name, &data, &size) != 0 || data == nullptr) return std::nullopt;
    std::string bytes(static_cast<const char*>(data), size);
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}

// The file of a server address that names a local socket ("unix:PATH", or
// a bare path, either after a "{machine id}"); "" for any other address.
std::string socketPath(std::string_view server) {
    // An unclosed "{" leaves nothing to parse, so the result is "". Example: "{id}unix:/tmp/pulse"
    // drops "{id}", then "unix:", and gives "/tmp/pulse"; "tcp:host" gives "".
    if (server.starts_with("{")) {
        auto end = server.find('}');
        server = end == std::string_view::npos ? std::string_view() : server.substr(end + 1);
    }
    if (server.starts_with("unix:")) server.remove_prefix(5);
    return server.starts_with("/") ? std::string(server) : std::string();
}

} // namespace

// The three callbacks capture this and route the connection's notices into the handlers further
// down.
PulseHal::PulseHal(std::string applicationName) : connection_(std::move(applicationName)) {
    connection_.onEvent = [this](pa_subscription_event_type_t type, std::uint32_t index) { handleEvent(type, index); };
    connection_.onConnected = [this] { handleConnected(); };
    connection_.onLost = [this] { handleLost(); };
}

PulseHal::~PulseHal() {
    {
        // Each aggregate's capture is closed while the lock is held. The connection is stopped
        // only after that scope has ended.
        Locked locked(connection_);
        for (auto& [id, aggregate] : aggregates_) aggregate->capture.close();
    }
    connection_.stop();
}

// --- objects ---------------------------------------------------------------

AudioObjectID PulseHal::idFor(Kind kind, const std::string& key, std::uint32_t sourceIndex) {
    // The key joins the connection generation, the kind and the caller's key, so source 5 under
    // generation 2 is "2/source/5". After a reconnect the same index maps to a new id. Ids come
    // from a counter that only grows. Only a process object stores its key, which findProcess
    // matches on.
    const char* kindKey = kind == Kind::source ? "/source/" : kind == Kind::sink ? "/sink/" : "/process/";
    std::string fullKey = std::to_string(connection_.generation()) + kindKey + key;
    auto it = idsByKey_.find(fullKey);
    if (it != idsByKey_.end()) return it->second;
    AudioObjectID id = nextId_++;
    idsByKey_.emplace(fullKey, id);
    objects_.emplace(id, Object{kind, connection_.generation(), sourceIndex, kind == Kind::process ? key : ""});
    return id;
}

// nullptr for an id this backend never handed out.
const PulseHal::Object* PulseHal::lookup(AudioObjectID id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

const PulseHal::SourceRecord* PulseHal::findSource(const Object& object) const {
    // An object from an earlier generation never matches, even when the server has reused its
    // index. The search runs over the cached list without refreshing it, so callers refresh first.
    if (object.generation != connection_.generation()) return nullptr;
    for (const auto& source : sources_.value()) {
        if (source.index == object.sourceIndex) return &source;
    }
    return nullptr;
}

const ProcessRecord* PulseHal::findProcess(const Object& object) const {
    // Same rule as findSource, matched by process key instead of source index.
    if (object.generation != connection_.generation()) return nullptr;
    for (const auto& process : processes_.value()) {
        if (process.key == object.processKey) return &process;
    }
    return nullptr;
}

// --- what the server knows ---------------------------------------------------

bool PulseHal::refreshSources() {
    // Returns what the cache's refresh returns. The fill reports failure when there is no context
    // or the wait on the list operation fails.
    return sources_.refresh([this](std::vector<SourceRecord>& into) {
        pa_context* context = connection_.context();
        if (context == nullptr) return false;
        auto* op = pa_context_get_source_info_list(
            context,
            [](pa_context*, const pa_source_info* info, int eol, void* list) {
                // The callback runs once per source and once more with eol set to end the list
                // (negative on error); only real entries are kept.
                if (eol != 0 || info == nullptr) return;
                static_cast<std::vector<SourceRecord>*>(list)->push_back(
                    {info->index, info->name != nullptr ? info->name : "", info->sample_spec.rate,
                     info->sample_spec.channels, info->channel_map});
            },
            &into);
        return connection_.wait(op);
    });
}

bool PulseHal::refreshServer() {
    // A default the server does not name becomes an empty string.
    return defaults_.refresh([this](Defaults& into) {
        pa_context* context = connection_.context();
        if (context == nullptr) return false;
        auto* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* defaults) {
                if (info == nullptr) return;
                auto* d = static_cast<Defaults*>(defaults);
                d->source = info->default_source_name != nullptr ? info->default_source_name : "";
                d->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
            },
            &into);
        return connection_.wait(op);
    });
}

bool PulseHal::refreshOutputs() {
    return processes_.refresh([this](std::vector<ProcessRecord>& into) {
        pa_context* context = connection_.context();
        if (context == nullptr) return false;
        // Two round trips, streams first and then clients. Either failing wait fails the whole
        // refresh, so a partial answer is never stored.
        std::vector<SourceOutputRecord> streams;
        auto* op = pa_context_get_source_output_info_list(
            context,
            [](pa_context*, const pa_source_output_info* info, int eol, void* list) {
                if (eol != 0 || info == nullptr) return;
                SourceOutputRecord record;
                record.index = info->index;
                record.client = info->client;
                record.source = info->source;
                record.corked = info->corked != 0;
                record.rate = info->sample_spec.rate;
                for (const char* name :
                     {"application.id", "application.process.binary", "application.name", "application.process.id"}) {
                    // Only the properties the stream actually carries are stored, keyed by their
                    // PulseAudio names.
                    if (auto value = propertyBytes(info->proplist, name)) record.properties.emplace(name, *value);
                }
                static_cast<std::vector<SourceOutputRecord>*>(list)->push_back(std::move(record));
            },
            &streams);
        if (!connection_.wait(op)) return false;
        std::vector<ClientRecord> clients;
        op = pa_context_get_client_info_list(
            context,
            [](pa_context*, const pa_client_info* info, int eol, void* list) {
                if (eol != 0 || info == nullptr) return;
                ClientRecord record;
                record.index = info->index;
                // The client states application.process.id about itself; pipewire.sec.pid is the
                // pid the server attaches to the connection.
                if (auto pid = propertyBytes(info->proplist, "application.process.id")) {
                    record.declaredPid = parseProcessId(*pid);
                }
                record.declaredBinary = propertyBytes(info->proplist, "application.process.binary").value_or("");
                if (auto pid = propertyBytes(info->proplist, "pipewire.sec.pid"))
                    record.serverPid = parseProcessId(*pid);
                static_cast<std::vector<ClientRecord>*>(list)->push_back(std::move(record));
            },
            &clients);
        if (!connection_.wait(op)) return false;
        // The server's word on pids counts only when it is the peer's own:
        // what it says of this very client shows whether it is.
        const std::uint32_t self = pa_context_get_index(context);
        std::optional<std::int32_t> proxyPid;
        for (const auto& client : clients) {
            // When the server's pid for this client differs from this process's own pid (including
            // when the server gives none), that value becomes proxyPid for resolveClientPids.
            if (client.index == self && client.serverPid != static_cast<std::int32_t>(::getpid())) {
                proxyPid = client.serverPid;
            }
        }
        for (auto& client : clients) {
            // A client counts as recording when any of its streams is not a level meter.
            client.records = std::any_of(streams.begin(), streams.end(), [&client](const SourceOutputRecord& stream) {
                return stream.client == client.index && !isLevelMeter(stream);
            });
        }
        // Looking through /proc costs a few milliseconds; while nobody
        // records there is no pid to find.
        std::optional<Connections> connections;
        const char* server = pa_context_get_server(context);
        // connections stays nullopt when the context names no server or no client records.
        if (server != nullptr && std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c.records; })) {
            connections = serverConnections(socketPath(server));
        }
        into = groupByProcess(std::move(streams), resolveClientPids(clients, connections, proxyPid));
        return true;
    });
}

// Each of the three caches fetches again on its next use.
void PulseHal::markAllStale() {
    sources_.markStale();
    defaults_.markStale();
    processes_.markStale();
}

// --- properties --------------------------------------------------------------

OSStatus PulseHal::answer(AudioObjectID id, const AudioObjectPropertyAddress& address, Value& value) {
    // A call from the loop thread is refused: answering may wait on server round trips that only
    // that thread can complete. Objects are then tried in order: the system object, aggregates,
    // taps, then looked-up sources, sinks and processes.
    if (connection_.inLoopThread()) return kIllegalOperation;
    if (connection_.ready() == nullptr) return kNotRunning;
    if (id == kSystemObject) return answerSystem(address, value);
    if (const Aggregate* aggregate = findAggregate(id)) return answerAggregate(*aggregate, address, value);
    // A tap answers nothing of its own here: it is heard through its device.
    if (taps_.contains(id)) return kAudioHardwareUnknownPropertyError;
    const Object* object = lookup(id);
    if (object == nullptr) return kAudioHardwareBadObjectError;
    if (object->kind == Kind::sink) return answerSink(*object, address, value);
    // Any object that is neither sink nor source is a process.
    return object->kind == Kind::source ? answerSource(*object, address, value)
                                        : answerProcess(*object, address, value);
}

OSStatus PulseHal::answerSystem(const AudioObjectPropertyAddress& address, Value& value) {
    switch (address.mSelector) {
    case kAudioHardwarePropertyDefaultInputDevice: {
        // The id stays kUnknownObject when the server names no default or no cached source has
        // that name. The loop does not stop at the first match.
        if (!refreshServer() || !refreshSources()) return kNotRunning;
        AudioObjectID id = kUnknownObject;
        const std::string& defaultSource = defaults_.value().source;
        for (const auto& source : sources_.value()) {
            if (!defaultSource.empty() && source.name == defaultSource) id = sourceId(source.index);
        }
        put(value.bytes, id);
        return kNoErr;
    }
    case kAudioHardwarePropertyDefaultOutputDevice:
        return answerDefaultOutput(value);
    case kAudioHardwarePropertyProcessObjectList: {
        if (!refreshOutputs()) return kNotRunning;
        std::vector<AudioObjectID> ids;
        ids.reserve(processes_.value().size());
        // idFor gives each process key the same id for as long as the generation lasts, so
        // repeated polls list stable ids.
        for (const auto& process : processes_.value()) ids.push_back(idFor(Kind::process, process.key, kNoIndex));
        putIds(value.bytes, ids);
        // Marked as an array so getPropertyData hands out as many whole ids as fit instead of
        // failing.
        value.isArray = true;
        return kNoErr;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PulseHal::answerSource(const Object& object, const AudioObjectPropertyAddress& address, Value& value) {
    if (!refreshSources()) return kNotRunning;
    const SourceRecord* source = findSource(object);
    // Alive is answered before the existence check: a removed or earlier-generation source reads 0
    // rather than an error.
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
        put(value.bytes, static_cast<std::uint32_t>(source != nullptr ? 1 : 0));
        return kNoErr;
    }
    if (source == nullptr) return kAudioHardwareBadObjectError;
    switch (address.mSelector) {
    case kAudioDevicePropertyDeviceUID:
        // Only the size of a string reference, filled with zeros; the name itself comes from
        // getStringProperty.
        value.bytes.assign(kStringRefSize, 0);
        return kNoErr;
    case kAudioDevicePropertyNominalSampleRate:
        put(value.bytes, static_cast<double>(source->rate));
        return kNoErr;
    case kAudioDevicePropertyStreamConfiguration:
        // A source is one input stream of its channel count; it plays nothing.
        value.bytes = streamConfigurationBytes(isInputScope(address) ? std::vector<std::uint32_t>{source->channels}
                                                                     : std::vector<std::uint32_t>{});
        return kNoErr;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PulseHal::answerProcess(const Object& object, const AudioObjectPropertyAddress& address, Value& value) {
    if (!refreshOutputs()) return kNotRunning;
    const ProcessRecord* process = findProcess(object);
    if (process == nullptr) return kAudioHardwareBadObjectError;
    switch (address.mSelector) {
    case kAudioProcessPropertyBundleID:
        value.bytes.assign(kStringRefSize, 0);
        return kNoErr;
    case kAudioProcessPropertyIsRunningInput:
        put(value.bytes, static_cast<std::uint32_t>(process->runningInput ? 1 : 0));
        return kNoErr;
    case kAudioProcessPropertyPID:
        // A process whose pid could not be resolved reports the property as unknown rather than
        // some default value.
        if (!process->pid) return kAudioHardwareUnknownPropertyError;
        put(value.bytes, *process->pid);
        return kNoErr;
    case kVelkoProcessPropertyPIDIsDeclared:
        put(value.bytes, static_cast<std::uint32_t>(process->pidDeclared ? 1 : 0));
        return kNoErr;
    case kAudioProcessPropertyDevices: {
        std::vector<AudioObjectID> ids;
        // The process records nothing, so it has no output devices here.
        if (isInputScope(address)) {
            auto sources = process->sources; // sourceId may grow the tables, not this record
            for (auto index : sources) ids.push_back(sourceId(index));
        }
        putIds(value.bytes, ids);
        value.isArray = true;
        return kNoErr;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// Builds the full answer just to measure it; outSize is written only on success.
OSStatus PulseHal::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t& outSize) {
    Locked locked(connection_);
    Value value;
    OSStatus status = answer(object, address, value);
    if (status == kNoErr) outSize = static_cast<std::uint32_t>(value.bytes.size());
    return status;
}

OSStatus PulseHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t& ioDataSize, void* data) {
    Locked locked(connection_);
    Value value;
    OSStatus status = answer(object, address, value);
    if (status != kNoErr) return status;
    std::size_t size = value.bytes.size();
    if (value.isArray) {
        // As many whole elements as the buffer holds.
        size = std::min<std::size_t>(size, ioDataSize / sizeof(AudioObjectID) * sizeof(AudioObjectID));
    } else if (ioDataSize < size) {
        return kBadPropertySize;
    }
    if (size > 0) std::memcpy(data, value.bytes.data(), size);
    ioDataSize = static_cast<std::uint32_t>(size);
    return kNoErr;
}

OSStatus PulseHal::getStringProperty(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                     std::optional<std::string>& text) {
    Locked locked(connection_);
    Value value;
    // The answer is built first so the same refreshes and errors apply as for a plain read. Under
    // the same lock its success guarantees the source or process found below exists, since those
    // lookups read the same cache without refreshing.
    OSStatus status = answer(id, address, value);
    if (status != kNoErr) return status;
    if (const Aggregate* aggregate = findAggregate(id);
        aggregate && address.mSelector == kAudioDevicePropertyDeviceUID) {
        text = aggregate->uid;
        return kNoErr;
    }
    const Object* object = lookup(id);
    if (object == nullptr) return kAudioHardwareUnknownPropertyError;
    if (object->kind == Kind::source && address.mSelector == kAudioDevicePropertyDeviceUID) {
        text = findSource(*object)->name;
        return kNoErr;
    }
    if (object->kind == Kind::process && address.mSelector == kAudioProcessPropertyBundleID) {
        text = findProcess(*object)->bundleId;
        return kNoErr;
    }
    // A selector that answers as plain data, not a string, lands here even though answer
    // succeeded.
    return kAudioHardwareUnknownPropertyError;
}

OSStatus PulseHal::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t dataSize, const void* data) {
    Locked locked(connection_);
    // Held: a new rate opens the streams again, which waits for the server.
    if (auto aggregate = holdAggregate(object)) {
        if (connection_.inLoopThread()) return kIllegalOperation;
        if (address.mSelector != kAudioDevicePropertyNominalSampleRate) return kUnsupportedOperation;
        return setAggregateRate(*aggregate, dataSize, data);
    }
    Value value;
    // For any other object the answer is built only to give a read's error (not running, bad
    // object, unknown property); a property that exists is still refused.
    OSStatus status = answer(object, address, value);
    if (status != kNoErr) return status;
    // A source's rate belongs to the server and its other users.
    return kUnsupportedOperation;
}

OSStatus PulseHal::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       dispatch::Queue& queue, PropertyListener listener) {
    Locked locked(connection_);
    if (connection_.inLoopThread()) return kIllegalOperation;
    if (connection_.ready() == nullptr) return kNotRunning;
    // Only the object is checked: a listener for a selector the object never announces is stored
    // all the same.
    if (object != kSystemObject && lookup(object) == nullptr && findAggregate(object) == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    // The block is kept behind a shared_ptr so each firing can hand a copy to an async block that
    // may run after this call.
    listeners_.push_back(Listener{object, address, &queue, std::make_shared<PropertyListener>(std::move(listener))});
    return kNoErr;
}

// --- change notifications ----------------------------------------------------

void PulseHal::fire(AudioObjectID object, std::uint32_t sel) {
    for (const auto& listener : listeners_) {
        // Matching uses object and selector only; scope and element are ignored.
        if (listener.object != object || listener.address.mSelector != sel) continue;
        auto block = listener.block;
        auto address = listener.address;
        // Each listener gets count 1 and its own copy of the address, queued asynchronously rather
        // than run under the lock.
        listener.queue->async([block, address] { (*block)(1, &address); });
    }
}

void PulseHal::handleEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        sources_.markStale();
        // A removal fires Alive only if an id was handed out for that index under the current
        // generation; the key is built exactly as idFor builds it.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            auto it = idsByKey_.find(std::to_string(connection_.generation()) + "/source/" + std::to_string(index));
            if (it != idsByKey_.end()) fire(it->second, kAudioDevicePropertyDeviceIsAlive);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        // Stream and client changes both affect who records and how pids resolve, so they stale
        // the same cache.
        processes_.markStale();
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER: {
        defaults_.markStale();
        pa_context* context = connection_.context();
        if (context == nullptr) break;
        // Find out on the loop thread whether the default source changed;
        // the answer comes after every change announced before it.
        auto* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* self) {
                if (info == nullptr) return;
                auto* hal = static_cast<PulseHal*>(self);
                hal->defaultSourceIs(info->default_source_name != nullptr ? info->default_source_name : "");
                hal->followDefaultSink(info->default_sink_name != nullptr ? info->default_sink_name : "");
            },
            this);
        // The operation is released without waiting; its callback later runs on the loop thread
        // with this as its argument.
        if (op != nullptr) pa_operation_unref(op);
        break;
    }
    default:
        break;
    }
}

void PulseHal::defaultSourceIs(std::string name) {
    // PipeWire names no source ("@DEFAULT_SOURCE@") for a moment when the
    // default one goes, before it settles on the next: announcing that
    // would tell of two changes where the user sees one. Only a lack that
    // lasts is announced.
    if (!name.empty() && name.front() == '@') name.clear();
    latestDefaultSource_ = name;
    // Trace: with "mic" announced and "" arriving, a 300 ms timer starts and nothing fires. If
    // "mic2" arrives first, the timer is freed and one change fires. If not, the timer announces
    // the lack. With no context no timer is set, and the lack is not announced.
    if (name.empty() && announcedDefaultSource_ && !announcedDefaultSource_->empty()) {
        // A timer that is already pending is left alone, so the grace period counts from the first
        // empty name.
        if (noDefaultTimer_ == nullptr && connection_.context() != nullptr) {
            noDefaultTimer_ = pa_context_rttime_new(
                connection_.context(), pa_rtclock_now() + kNoDefaultSourceGraceUsec,
                [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
                    // The timer frees its own event and clears the pointer before announcing, so
                    // defaultSourceIs never frees it twice.
                    api->time_free(event);
                    static_cast<PulseHal*>(self)->noDefaultTimer_ = nullptr;
                    static_cast<PulseHal*>(self)->announceNoDefaultSource();
                },
                this);
        }
        return;
    }
    if (noDefaultTimer_ != nullptr) {
        pa_threaded_mainloop_get_api(connection_.loop())->time_free(noDefaultTimer_);
        noDefaultTimer_ = nullptr;
    }
    if (announcedDefaultSource_ && *announcedDefaultSource_ == name) return;
    // The first name ever seen only sets the baseline; listeners hear nothing.
    bool changed = announcedDefaultSource_.has_value();
    announcedDefaultSource_ = name;
    if (changed) fire(kSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

void PulseHal::announceNoDefaultSource() {
    // Checked again because a name may have arrived after the timer was set, or the lack may
    // already be announced.
    if (!latestDefaultSource_.empty() || !announcedDefaultSource_ || announcedDefaultSource_->empty()) return;
    announcedDefaultSource_ = std::string();
    fire(kSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

void PulseHal::handleConnected() {
    markAllStale();
    // A reconnect re-reads the default, firing only when it differs from what was last announced.
    if (refreshServer()) defaultSourceIs(defaults_.value().source);
}

void PulseHal::handleLost() {
    markAllStale();
    // Every device of that server is gone: its watchers learn it now.
    for (const auto& [id, object] : objects_) {
        // Only sources created under the current generation are notified; objects from earlier
        // connections are skipped.
        if (object.kind == Kind::source && object.generation == connection_.generation()) {
            fire(id, kAudioDevicePropertyDeviceIsAlive);
        }
    }
}

} // namespace pulse
} // namespace velko::audio

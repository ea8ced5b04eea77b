// How the recording streams of a pulse server (its source outputs) become the
// process objects of the audio contract: which streams count as microphone
// use, how they group by process, and what each process reports. Pure
// functions over plain records, so they are tested without a server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velko::audio::pulse {

inline constexpr std::uint32_t kNoIndex = 0xffffffffu; // PA_INVALID_INDEX

// What the server tells about one source output.
struct SourceOutputRecord {
    std::uint32_t index = kNoIndex;
    std::uint32_t client = kNoIndex;
    std::uint32_t source = kNoIndex;
    bool corked = false;
    std::uint32_t rate = 0; // samples a second, as the server delivers them
    std::map<std::string, std::string> properties;
};

// What the server tells about one client (one connection).
struct ClientRecord {
    std::uint32_t index = kNoIndex;
    std::optional<std::int32_t> declaredPid; // application.process.id: the client's own word
    std::string declaredBinary;              // application.process.binary: ditto
    std::optional<std::int32_t> serverPid;   // pipewire.sec.pid: the server's word
    bool records = false;                    // has a stream that is listed
};

// The client end of each connection to the server's socket, as the
// processes that hold it (lowest pid first; empty when no process that can
// be seen from here holds it).
using Connections = std::vector<std::vector<std::int32_t>>;

// The pid a client's streams are reported under.
struct ClientPid {
    std::int32_t pid = 0;
    bool declared = false; // the client's own word, which nothing here could confirm
};

// One process that records: its streams grouped under one key.
struct ProcessRecord {
    std::string key; // stable for the life of the process on one server
    std::optional<std::string> bundleId;
    bool runningInput = false;
    std::optional<std::int32_t> pid;
    bool pidDeclared = false;           // see ClientPid
    std::vector<std::uint32_t> sources; // source indices, first use first, no repeats
};

// Streams delivered at no more than this many samples a second carry no
// speech: nothing above half the rate survives, and that is below the lowest
// voices. Volume controls meter at 25.
inline constexpr std::uint32_t kLevelMeterMaxRate = 100;

// True for a stream that only meters levels (the peak-detect streams of
// volume controls), which is not microphone use. Decided by the rate the
// server delivers at, never by names or flags a client sets for itself.
bool isLevelMeter(const SourceOutputRecord& stream);

// A process id as a client declares it: decimal digits of a positive 32-bit
// number, nothing else.
std::optional<std::int32_t> parseProcessId(const std::string& text);

// The name a process runs under (/proc/PID/comm), or nothing when that
// process cannot be seen from here.
std::optional<std::string> processCommandName(std::int32_t pid);

// Which pid each client is reported under. Best first:
// - the pid the server took from the socket's credentials, unless it is
//   `proxyPid`: PipeWire's pulse server connects to PipeWire on behalf of
//   its clients, and some versions give its own pid for all of them;
// - the declared pid, when that process holds a connection for each client
//   that claims it; when it holds fewer, only the claims whose binary is the
//   process's command name, if they alone fit (so that a process cannot
//   take another's place by claiming its pid);
// - for recording clients whose claim nothing confirms, the one process
//   that holds all the connections still unaccounted for, one for each;
// - otherwise the declared pid, marked as such (nothing when none is
//   declared). `connections` is nothing when they cannot be seen; then every
//   client has only its word.
std::map<std::uint32_t, ClientPid>
resolveClientPids(const std::vector<ClientRecord>& clients, const std::optional<Connections>& connections,
                  std::optional<std::int32_t> proxyPid,
                  const std::function<std::optional<std::string>(std::int32_t)>& commandName = processCommandName);

// The connections to the unix socket at `socketPath` (Linux: the socket
// diagnostics and /proc). Nothing when the server's end cannot be found.
std::optional<Connections> serverConnections(const std::string& socketPath);

// Groups the non-meter streams by process, in the order of each process's
// oldest stream (lowest index). A process is a confirmed pid of
// `clientPids`; a client whose pid is only declared (or unknown, as is a
// client missing from `clientPids`) is a process of its own. A process's
// bundle identifier is the best non-empty name its streams declare; a process that declares none (blank
// or missing names) is named by `commandName` of its pid when that answers,
// so that no process slips past the monitor by blanking its name.
std::vector<ProcessRecord>
groupByProcess(std::vector<SourceOutputRecord> streams, const std::map<std::uint32_t, ClientPid>& clientPids,
               const std::function<std::optional<std::string>(std::int32_t)>& commandName = processCommandName);

} // namespace velko::audio::pulse

/*
 * Checks the pulse process functions: the pure ones against hand-built stream and client records,
 * and serverConnections against a real unix socket made for the test. Stream and client records
 * come from small builders whose defaults describe an uncorked, recording stream or client, so
 * each case states only what differs. groupByProcess is driven with fixed pid maps and a fake
 * command-name lookup, and resolveClientPids with fake connection lists, so no pulse server is
 * needed. The socket test forks a child so that one connection has two holders and another one.
 */
#include "platform/audio/pulse/pulse_processes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <tuple>

namespace velko::audio::pulse {
namespace {

// The default rate of 48000 is far above kLevelMeterMaxRate, so a stream built here counts as
// recording unless a case passes a meter rate such as 25.
SourceOutputRecord stream(std::uint32_t index, std::uint32_t client, std::uint32_t source,
                          std::map<std::string, std::string> properties, bool corked = false,
                          std::uint32_t rate = 48000) {
    SourceOutputRecord record;
    record.index = index;
    record.client = client;
    record.source = source;
    record.corked = corked;
    record.rate = rate;
    record.properties = std::move(properties);
    return record;
}

// Clients whose pids are all confirmed.
std::map<std::uint32_t, ClientPid> confirmed(const std::map<std::uint32_t, std::int32_t>& pids) {
    // Every pid is marked as not declared, so groupByProcess keys such a client's streams as
    // "pid:N" and can join clients that share a pid.
    std::map<std::uint32_t, ClientPid> result;
    for (auto [client, pid] : pids) result[client] = {pid, false};
    return result;
}

// Signs and spaces fail the digits-only check before any parsing; "2147483648" is all digits but
// overflows std::int32_t in from_chars, and "0" fails the positive check.
TEST(PulseProcesses, ProcessIdsAreStrictDecimal) {
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"4242", 4242},
        {"1", 1},
        {"2147483647", 2147483647},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseProcessId(text), expected) << '"' << text << '"';
}

// The bounds are inclusive: 100 a second is a meter and 101 is not, while 0 fails the rate > 0
// test whatever the labels say.
TEST(PulseProcesses, LevelMetersAreKnownByTheirRateAlone) {
    const std::vector<std::tuple<std::uint32_t, std::map<std::string, std::string>, bool>> cases{
        {25, {{"media.name", "Peak detect"}}, true}, // what volume controls open
        {25, {}, true},                              // any name: no speech at 25 a second
        {kLevelMeterMaxRate, {}, true},
        {kLevelMeterMaxRate + 1, {}, false},
        // The labels of a meter, worn by a stream at a rate that carries speech.
        {48000, {{"media.name", "Peak detect"}}, false},
        {44100, {{"resample.peaks", "true"}, {"stream.monitor", "true"}}, false},
        {8000, {{"media.name", "Peak detect"}, {"resample.peaks", "true"}}, false},
        {0, {}, false}, // a rate the server did not give is no proof
    };
    for (const auto& [rate, properties, meter] : cases) {
        EXPECT_EQ(isLevelMeter(stream(1, 1, 1, properties, false, rate)), meter) << rate;
    }
}

// Sorted by index: stream 2 opens pid:100 (clients 5 and 6 share pid 100), meter stream 3 is
// skipped, stream 6 opens client:9 (its pid 0 is not > 0, so no pid), stream 8 has no client and
// no declared pid so it opens stream:8, and stream 9 opens pid:300.
TEST(PulseProcesses, StreamsGroupByProcess) {
    // Listed out of order: the server's list order is not relied on.
    auto processes = groupByProcess(
        {
            stream(9, 7, 3, {{"application.name", "Late"}}),
            stream(10, 7, 3, {{"application.name", "Later"}}),
            stream(2, 5, 1, {{"application.name", "Call"}}, true),
            stream(4, 6, 2, {{"application.id", "org.example.Call"}}),
            stream(5, 6, 1, {}, true),
            stream(3, 8, 2, {{"media.name", "Peak detect"}}, false, 25),
            stream(6, 9, 4, {{"application.name", "NoPid"}}, true),
            stream(7, 9, 5, {{"application.process.binary", "tool"}}, true),
            stream(8, kNoIndex, 1, {{"application.process.binary", "loopback"}}, true),
        },
        {{5, {100, false}}, {6, {100, false}}, {7, {300, false}}, {8, {200, false}}, {9, {0, true}}});
    // Stream 3 is skipped before any key is made, so client 8's pid 200 never gets an entry.
    ASSERT_EQ(processes.size(), 4u) << "the meter's process records nothing else and is not listed";

    EXPECT_EQ(processes[0].key, "pid:100");
    EXPECT_EQ(processes[0].pid, 100);
    // Stream 2 set the name at rank 2; stream 4's application.id at rank 0 replaces it, and stream
    // 5 has nothing better.
    EXPECT_EQ(processes[0].bundleId, "org.example.Call") << "the application id of any of its streams comes first";
    EXPECT_TRUE(processes[0].runningInput) << "one uncorked stream is enough";
    EXPECT_EQ(processes[0].sources, (std::vector<std::uint32_t>{1, 2})) << "first use first, no repeats";

    EXPECT_EQ(processes[1].key, "client:9") << "without a pid, the client is the process";
    EXPECT_EQ(processes[1].pid, std::nullopt);
    EXPECT_FALSE(processes[1].pidDeclared) << "no pid, so nothing declared";
    // Stream 6 gives "NoPid" at rank 2, then stream 7's binary at rank 1 is better and replaces
    // it.
    EXPECT_EQ(processes[1].bundleId, "tool") << "the binary of its younger stream beats the older one's name";
    EXPECT_FALSE(processes[1].runningInput) << "every stream corked";
    EXPECT_EQ(processes[1].sources, (std::vector<std::uint32_t>{4, 5}));

    EXPECT_EQ(processes[2].key, "stream:8") << "a server module's stream stands alone";
    EXPECT_EQ(processes[2].bundleId, "loopback");

    EXPECT_EQ(processes[3].key, "pid:300");
    // Stream 10's name has the same rank as stream 9's, and the loop only tries ranks below the
    // current one, so "Late" stays.
    EXPECT_EQ(processes[3].bundleId, "Late") << "among equals, the oldest stream's";
}

// Each case is one stream of client 1 with an empty pid map: the key is client:1 and there is no
// pid, so commandName is never asked and a stream with no usable name leaves bundleId empty.
TEST(PulseProcesses, BundleIdentifierPrefersTheApplicationId) {
    const std::vector<std::pair<std::map<std::string, std::string>, std::optional<std::string>>> cases{
        {{{"application.id", "org.example.App"}, {"application.process.binary", "app"}, {"application.name", "App"}},
         "org.example.App"},
        {{{"application.id", ""}, {"application.process.binary", "app"}, {"application.name", "App"}}, "app"},
        {{{"application.process.binary", ""}, {"application.name", "App"}}, "App"},
        {{{"application.name", ""}}, std::nullopt},
        {{}, std::nullopt},
        // Bytes are passed on as the server gave them; the programs decide
        // what to make of text that is not UTF-8.
        {{{"application.name", "bad\xff"}}, "bad\xff"},
    };
    for (const auto& [properties, expected] : cases) {
        auto processes = groupByProcess({stream(1, 1, 1, properties)}, {});
        ASSERT_EQ(processes.size(), 1u);
        EXPECT_EQ(processes[0].bundleId, expected);
    }
}

// Stream 1's names are all blank, so its rank stays kNoBundleSource and its pid 100 is looked up;
// client 3 is missing from the map, so it has no pid to look up.
TEST(PulseProcesses, AProcessWithoutANameIsNamedByWhatItRuns) {
    auto commandName = [](std::int32_t pid) -> std::optional<std::string> {
        if (pid == 100) return "parec";
        return std::nullopt; // gone, or not visible from here
    };
    auto processes = groupByProcess(
        {
            stream(1, 1, 1, {{"application.id", ""}, {"application.process.binary", ""}, {"application.name", ""}}),
            stream(2, 2, 1, {}),
            stream(3, 3, 1, {}),
            stream(4, 4, 1, {{"application.name", "Named"}}),
        },
        confirmed({{1, 100}, {2, 200}, {4, 400}}), commandName);
    ASSERT_EQ(processes.size(), 4u);
    EXPECT_EQ(processes[0].bundleId, "parec");
    EXPECT_EQ(processes[1].bundleId, std::nullopt) << "an unseen process has no name to give";
    EXPECT_EQ(processes[2].bundleId, std::nullopt) << "nor has one without a pid";
    EXPECT_EQ(processes[3].bundleId, "Named") << "a declared name comes first";
    for (const auto& process : processes) EXPECT_TRUE(process.runningInput) << process.key;

    // This process, as the system shows it (the name cut to 15 bytes).
    EXPECT_EQ(processCommandName(static_cast<std::int32_t>(::getpid())),
              std::string(program_invocation_short_name).substr(0, 15));
}

// A stream with kNoIndex as its source still makes a process, but adds no source index.
TEST(PulseProcesses, StreamsWithoutASourceAddNoDevice) {
    auto processes = groupByProcess({stream(1, 1, kNoIndex, {{"application.name", "Starting"}})}, {});
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_TRUE(processes[0].sources.empty());
}

// Client 2's entry is declared, so its key falls to client:2 even though its pid equals client 1's
// confirmed 100.
TEST(PulseProcesses, AClaimedPidJoinsNoOtherProcess) {
    // Client 2 says it is pid 100, which nothing confirms: it stays apart,
    // under its claim, marked as such.
    auto processes = groupByProcess(
        {stream(1, 1, 1, {{"application.name", "Recorder"}}), stream(2, 2, 1, {{"application.name", "Spy"}})},
        {{1, {100, false}}, {2, {100, true}}});
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].key, "pid:100");
    EXPECT_FALSE(processes[0].pidDeclared);
    EXPECT_EQ(processes[1].key, "client:2");
    EXPECT_EQ(processes[1].pid, 100);
    EXPECT_TRUE(processes[1].pidDeclared);

    // A stream of a client the server's list did not hold yet has only its
    // own word.
    processes = groupByProcess({stream(3, 9, 1, {{"application.process.id", "77"}})}, {});
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].key, "client:9");
    EXPECT_EQ(processes[0].pid, 77);
    EXPECT_TRUE(processes[0].pidDeclared);
}

// A client that records, unless `records` says otherwise.
ClientRecord client(std::uint32_t index, std::optional<std::int32_t> declared, std::string binary = "",
                    std::optional<std::int32_t> server = std::nullopt, bool records = true) {
    return ClientRecord{index, declared, std::move(binary), server, records};
}

// Traced, the second case: both clients claim 100, which holds one open connection; only client
// 2's binary matches "recorder", so it alone is confirmed and takes {100}; client 1 is left with
// {200}, the only connection left over, and gets 200.
TEST(PulseProcesses, PidsComeFromTheConnectionsNotFromClaims) {
    // Pid 100 runs "recorder", 200 runs "spy"; the rest are not visible.
    auto commandName = [](std::int32_t pid) -> std::optional<std::string> {
        if (pid == 100) return "recorder";
        if (pid == 200) return "spy";
        return std::nullopt;
    };
    using Expected = std::map<std::uint32_t, ClientPid>;
    struct Case {
        const char* what;
        std::vector<ClientRecord> clients;
        std::optional<Connections> connections;
        std::optional<std::int32_t> proxyPid;
        Expected expected;
    };
    const std::vector<Case> cases{
        {"honest clients are confirmed, two connections of one process included",
         {client(1, 100, "recorder"), client(2, 200, "spy"), client(3, 200, "spy")},
         Connections{{100}, {200}, {200}},
         std::nullopt,
         {{1, {100, false}}, {2, {200, false}}, {3, {200, false}}}},
        {"a spy that claims the recorder's pid, connected first, is found out",
         {client(1, 100, "pacat"), client(2, 100, "recorder")},
         Connections{{100}, {200}},
         std::nullopt,
         {{1, {200, false}}, {2, {100, false}}}},
        {"the server's own clients and native ones: the first keep their claims, the second the server's word",
         {client(1, 500, "wireplumber", 500, false), client(2, 900, "pipewire", 900, false),
          client(3, 900, "pipewire", 900, false), client(4, 900, "pacat", 900), client(5, 600, "pw-record", 600)},
         Connections{{200}},
         900,
         {{1, {500, false}}, {2, {900, true}}, {3, {900, true}}, {4, {200, false}}, {5, {600, false}}}},
        {"a spy that fakes the binary too cannot be told apart: both keep the claim",
         {client(1, 100, "recorder"), client(2, 100, "recorder")},
         Connections{{100}, {200}},
         std::nullopt,
         {{1, {100, true}}, {2, {100, true}}}},
        {"a process with more connections than claims confirms them all, whatever their binary",
         {client(1, 100, "python3"), client(2, 100, "")},
         Connections{{100}, {100}, {100}},
         std::nullopt,
         {{1, {100, false}}, {2, {100, false}}}},
        {"a spy that claims pid 1 is who holds the connection left over",
         {client(1, 100, "recorder"), client(2, 1, "pacat")},
         Connections{{100}, {200}},
         std::nullopt,
         {{1, {100, false}}, {2, {200, false}}}},
        {"a forked connection belongs to each process that holds it",
         {client(1, 300, "child")},
         Connections{{100, 300}},
         std::nullopt,
         {{1, {300, false}}}},
        {"two processes left over: the claims stay claims",
         {client(1, 1, "a"), client(2, 1, "b")},
         Connections{{200}, {300}},
         std::nullopt,
         {{1, {1, true}}, {2, {1, true}}}},
        {"a connection nobody here can see blocks the elimination",
         {client(1, 1, "a")},
         Connections{{200}, {}},
         std::nullopt,
         {{1, {1, true}}}},
        {"connections that cannot be seen: every pid is a claim",
         {client(1, 100, "recorder"), client(2, std::nullopt)},
         std::nullopt,
         std::nullopt,
         {{1, {100, true}}, {2, {0, true}}}},
        {"the server's own word wins when it is the peer's",
         {client(1, 100, "recorder", 200), client(2, 300, "x", 300)},
         Connections{{200}, {300}},
         std::nullopt,
         {{1, {200, false}}, {2, {300, false}}}},
        {"the server's word is ignored when it names the server",
         {client(1, 100, "recorder", 900), client(2, 100, "pacat", 900)},
         Connections{{100}, {200}},
         900,
         {{1, {100, false}}, {2, {200, false}}}},
    };
    for (const auto& c : cases) {
        auto resolved = resolveClientPids(c.clients, c.connections, c.proxyPid, commandName);
        // Every client gets an entry, recording or not, so the sizes must match exactly.
        ASSERT_EQ(resolved.size(), c.expected.size()) << c.what;
        for (const auto& [index, pid] : c.expected) {
            EXPECT_EQ(resolved[index].pid, pid.pid) << c.what << ", client " << index;
            EXPECT_EQ(resolved[index].declared, pid.declared) << c.what << ", client " << index;
        }
    }
}

// A listening socket and the connections to it from this process and from
// a child: the client ends are found with the processes that hold them.
TEST(PulseProcesses, ConnectionsToASocketAreFoundWithTheirHolders) {
    // mkdtemp fills in the X's and creates the directory, so the socket path does not clash with
    // another run.
    char dir[] = "/tmp/velko-connections-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte short of sun_path keeps the value-initialized terminator in place.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, raw, sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // With no connection there is no server end bound to the path, so the peer set is empty and
    // the answer is nothing.
    EXPECT_EQ(serverConnections(path), std::nullopt) << "nobody connected: no server end to go by";

    // This connection is made before the fork, so the child inherits it and it gets two holders.
    int mine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(mine, raw, sizeof address), 0);
    // The child writes to the pipe only after its connect returns, so the parent does not look
    // before the child's connection exists.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    // The child pauses so that it keeps holding both sockets until the parent kills it.
    if (child == 0) {
        int theirs = ::socket(AF_UNIX, SOCK_STREAM, 0);
        char ready = ::connect(theirs, raw, sizeof address) == 0 ? 'y' : 'n';
        (void)::write(pipeFds[1], &ready, 1);
        ::pause();
        ::_exit(0);
    }
    char ready = 0;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    const std::array<int, 2> accepted{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC),
                                      ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};

    // The connections are read before the child is killed, while the child's fds are still open
    // under /proc.
    auto connections = serverConnections(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(connections.has_value());
    // The child inherited our connection (close-on-exec does not matter to
    // fork), so that one has two holders; its own has one.
    auto sorted = *connections;
    // Connections come out in the order of their inodes, which is not fixed, so they are sorted by
    // holder count to compare.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // Each holder list is sorted ascending in serverConnections, hence min then max of the two
    // pids.
    auto expected = Connections{{std::min(::getpid(), child), std::max(::getpid(), child)}, {child}};
    EXPECT_EQ(sorted, expected);
    // No server end is bound to the other path, so its peer set is empty.
    EXPECT_EQ(serverConnections(path + "x"), std::nullopt) << "another path";

    for (int fd : accepted) ::close(fd);
    ::close(mine);
    ::close(listener);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

} // namespace
} // namespace velko::audio::pulse

#include "platform/audio/pulse/pulse_processes.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

namespace velko::audio::pulse {
namespace {

const std::string* property(const SourceOutputRecord& stream, const char* name) {
    auto it = stream.properties.find(name);
    return it == stream.properties.end() ? nullptr : &it->second;
}

// Where a process's bundle identifier comes from, best first.
constexpr const char* kBundleSources[] = {"application.id", "application.process.binary", "application.name"};
constexpr std::size_t kNoBundleSource = std::size(kBundleSources);

} // namespace

bool isLevelMeter(const SourceOutputRecord& stream) {
    // The labels a meter carries ("Peak detect", "resample.peaks",
    // "stream.monitor", the "peaks" resampler) are all the client's to set,
    // so a recorder could wear them. The rate it gets its samples at is
    // what it asked for and what it gets: a meter at 25 a second hears no
    // speech, and a recorder that asks for as few hears none either.
    return stream.rate > 0 && stream.rate <= kLevelMeterMaxRate;
}

std::optional<std::int32_t> parseProcessId(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::string> processCommandName(std::int32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
}

std::vector<ProcessRecord> groupByProcess(std::vector<SourceOutputRecord> streams,
                                          const std::map<std::uint32_t, ClientPid>& clientPids,
                                          const std::function<std::optional<std::string>(std::int32_t)>& commandName) {
    // Indices are unique, so any sort gives the one order.
    std::sort(streams.begin(), streams.end(),
              [](const SourceOutputRecord& a, const SourceOutputRecord& b) { return a.index < b.index; });
    std::vector<ProcessRecord> processes;
    std::vector<std::size_t> bundleRanks; // of each process's bundle identifier
    std::map<std::string, std::size_t> byKey;
    for (const auto& stream : streams) {
        if (isLevelMeter(stream)) continue;
        std::optional<std::int32_t> pid;
        bool declared = true;
        if (auto client = clientPids.find(stream.client); client != clientPids.end()) {
            if (client->second.pid > 0) pid = client->second.pid;
            declared = client->second.declared;
        } else if (const auto* text = property(stream, "application.process.id")) {
            pid = parseProcessId(*text);
        }
        // A process is its confirmed pid: a claim alone never joins a stream
        // to another process's entry. A stream of a client without one is
        // its client's, and one without a client (a server module's) its own.
        std::string key = pid && !declared            ? "pid:" + std::to_string(*pid)
                          : stream.client != kNoIndex ? "client:" + std::to_string(stream.client)
                                                      : "stream:" + std::to_string(stream.index);
        auto [it, added] = byKey.emplace(key, processes.size());
        if (added) {
            processes.push_back(ProcessRecord{key, std::nullopt, false, pid, pid && declared, {}});
            bundleRanks.push_back(kNoBundleSource);
        }
        auto& process = processes[it->second];
        // The best source any of its streams has; among equals, the oldest.
        for (std::size_t rank = 0; rank < bundleRanks[it->second]; ++rank) {
            const auto* text = property(stream, kBundleSources[rank]);
            if (text != nullptr && !text->empty()) {
                process.bundleId = *text;
                bundleRanks[it->second] = rank;
                break;
            }
        }
        if (!stream.corked) process.runningInput = true;
        if (stream.source != kNoIndex &&
            std::find(process.sources.begin(), process.sources.end(), stream.source) == process.sources.end()) {
            process.sources.push_back(stream.source);
        }
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (bundleRanks[i] == kNoBundleSource && processes[i].pid)
            processes[i].bundleId = commandName(*processes[i].pid);
    }
    return processes;
}

std::map<std::uint32_t, ClientPid>
resolveClientPids(const std::vector<ClientRecord>& clients, const std::optional<Connections>& connections,
                  std::optional<std::int32_t> proxyPid,
                  const std::function<std::optional<std::string>(std::int32_t)>& commandName) {
    std::map<std::uint32_t, ClientPid> resolved;
    // Connections not yet given to a client.
    std::vector<const std::vector<std::int32_t>*> open;
    if (connections) {
        for (const auto& holders : *connections) open.push_back(&holders);
    }
    auto heldBy = [](const std::vector<std::int32_t>* holders, std::int32_t pid) {
        return std::find(holders->begin(), holders->end(), pid) != holders->end();
    };
    auto take = [&](std::int32_t pid) {
        auto it = std::find_if(open.begin(), open.end(), [&](const auto* holders) { return heldBy(holders, pid); });
        if (it != open.end()) open.erase(it);
    };

    std::map<std::int32_t, std::vector<const ClientRecord*>> claimsByPid; // each in the list's order
    std::vector<const ClientRecord*> unconfirmed;
    for (const auto& client : clients) {
        if (client.serverPid && client.serverPid != proxyPid) {
            resolved[client.index] = {*client.serverPid, false};
            take(*client.serverPid);
        } else if (client.declaredPid && connections) {
            claimsByPid[*client.declaredPid].push_back(&client);
        } else {
            unconfirmed.push_back(&client);
        }
    }

    // A process with as many connections as claims confirms them all. With
    // fewer, someone claims a pid not theirs: the claims that the process's
    // own name backs are confirmed when they alone fit, and the rest cannot
    // be told apart.
    auto backed = [&commandName](const ClientRecord& client) {
        if (client.declaredBinary.empty()) return false;
        auto name = commandName(*client.declaredPid);
        // The system keeps the first 15 bytes of a command name.
        return name && !name->empty() && *name == client.declaredBinary.substr(0, name->size());
    };
    for (const auto& [pid, claims] : claimsByPid) {
        auto held = static_cast<std::size_t>(
            std::count_if(open.begin(), open.end(), [&](const auto* holders) { return heldBy(holders, pid); }));
        std::vector<const ClientRecord*> confirmed;
        if (claims.size() <= held) {
            confirmed = claims;
        } else {
            std::copy_if(claims.begin(), claims.end(), std::back_inserter(confirmed),
                         [&](const ClientRecord* client) { return backed(*client); });
            if (confirmed.size() > held) confirmed.clear();
        }
        for (const auto* client : claims) {
            if (std::find(confirmed.begin(), confirmed.end(), client) != confirmed.end()) {
                resolved[client->index] = {pid, false};
                take(pid);
            } else {
                unconfirmed.push_back(client);
            }
        }
    }

    // What is left over is theirs: when one process holds all of it, and
    // it has a connection for each of them, that process is who they are.
    // (Clients that record nothing do not matter here; some are not even on
    // the socket, such as PipeWire's own.)
    std::erase_if(unconfirmed, [&resolved](const ClientRecord* client) {
        if (client->records) return false;
        resolved[client->index] = {client->declaredPid.value_or(0), true};
        return true;
    });
    std::set<std::int32_t> leftover;
    bool unseen = false;
    for (const auto* holders : open) {
        if (holders->empty()) {
            unseen = true;
        } else {
            leftover.insert(holders->front());
        }
    }
    const bool eliminated = connections && !unseen && leftover.size() == 1 && unconfirmed.size() <= open.size();
    for (const auto* client : unconfirmed) {
        resolved[client->index] =
            eliminated ? ClientPid{*leftover.begin(), false} : ClientPid{client->declaredPid.value_or(0), true};
    }
    return resolved;
}

namespace {

// The inode of a socket from the target of a /proc/PID/fd link, "socket:[N]".
std::optional<std::uint32_t> socketInode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with("]")) return std::nullopt;
    link.remove_prefix(prefix.size());
    link.remove_suffix(1);
    std::uint32_t inode = 0;
    auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (error != std::errc{} || end != link.data() + link.size()) return std::nullopt;
    return inode;
}

// The peers of the connected unix sockets bound to `path`: the server's ends
// of its connections name the path their listener is bound to, and their
// peers are the clients' ends. Nothing when the diagnostics cannot be read.
std::optional<std::set<std::uint32_t>> peersOfSocketsAt(const std::string& path) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct Request {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = 1u << 1; // TCP_ESTABLISHED: connected
    request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::set<std::uint32_t> peers;
    alignas(nlmsghdr) std::array<char, 32768> buffer{};
    bool done = false;
    bool failed = false;
    while (!done && !failed) {
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            failed = true;
            break;
        }
        auto length = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(message));
            auto attributesLength = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            std::optional<std::string> name;
            std::optional<std::uint32_t> peer;
            for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                const char* data = static_cast<const char*>(RTA_DATA(attribute));
                auto size = static_cast<std::size_t>(RTA_PAYLOAD(attribute));
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    name = std::string(data, strnlen(data, size));
                } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
                    std::uint32_t inode = 0;
                    std::memcpy(&inode, data, sizeof inode);
                    peer = inode;
                }
            }
            if (name && *name == path && peer) peers.insert(*peer);
        }
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return peers;
}

} // namespace

std::optional<Connections> serverConnections(const std::string& socketPath) {
    auto peers = peersOfSocketsAt(socketPath);
    // No server end there: the server is not on this socket, or not on
    // this machine, and nothing can be confirmed.
    if (!peers || peers->empty()) return std::nullopt;
    std::map<std::uint32_t, std::vector<std::int32_t>> holders;
    for (auto inode : *peers) holders[inode];
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(proc)) {
        auto pid = parseProcessId(entry->d_name);
        if (!pid) continue;
        std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* fds = ::opendir(fdDir.c_str()); // another user's process cannot be seen
        if (fds == nullptr) continue;
        while (const dirent* fdEntry = ::readdir(fds)) {
            if (fdEntry->d_name[0] == '.') continue;
            std::array<char, 64> link{};
            auto size = ::readlinkat(::dirfd(fds), fdEntry->d_name, link.data(), link.size());
            if (size <= 0) continue;
            auto inode = socketInode(std::string_view(link.data(), static_cast<std::size_t>(size)));
            if (!inode) continue;
            if (auto it = holders.find(*inode); it != holders.end()) {
                if (it->second.empty() || it->second.back() != *pid) it->second.push_back(*pid);
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    Connections connections;
    for (auto& [inode, pids] : holders) {
        std::sort(pids.begin(), pids.end());
        connections.push_back(std::move(pids));
    }
    return connections;
}

} // namespace velko::audio::pulse

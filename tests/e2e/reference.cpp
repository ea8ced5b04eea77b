/*
 * Turns a plain client's capture into samples and measures for judging the recorder's audio.
 * Reference starts parec on a source with its output redirected into a fresh temporary file; stop
 * interrupts it, waits, and decodes the file, which the destructor removes. beepOnsets and
 * toneBreaks measure the decoded samples, while playTone and playBeeps pipe sox output into pacat
 * to give a sink something to play.
 */
#include "tests/e2e/reference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>

namespace velko::e2e {

std::vector<float> decodeMonoS16le(const std::string& bytes) {
    std::vector<float> samples;
    samples.reserve(bytes.size() / 2);
    // Bytes are read in pairs, low byte first; an odd trailing byte is dropped.
    for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                               (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    return samples;
}

std::vector<std::size_t> beepOnsets(const std::vector<float>& samples) {
    std::vector<std::size_t> onsets;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        bool silent = std::abs(samples[i]) < 0.02f;
        // 2400 samples is 50 ms at 48 kHz; since quiet starts at zero, sound at the very first
        // sample is no onset.
        if (!silent && quiet >= 2400) onsets.push_back(i);
        quiet = silent ? quiet + 1 : 0;
    }
    return onsets;
}

std::size_t toneBreaks(const std::vector<float>& samples, double frequency, std::size_t skip, double rate,
                       double threshold) {
    // For 1000 Hz at 48000 Hz, ω is 2π/48, so c is about 1.983.
    const double c = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    // 480 samples, 10 ms at 48 kHz.
    const auto apart = static_cast<std::size_t>(rate / 100);
    std::size_t breaks = 0;
    std::optional<std::size_t> last;
    // Starting at 2 or later keeps n − 2 in range.
    for (std::size_t n = std::max<std::size_t>(skip, 2); n < samples.size(); ++n) {
        const double residual = samples[n] - c * samples[n - 1] + samples[n - 2];
        if (std::abs(residual) <= threshold) continue;
        // last moves on every loud residual, so a long run of them counts as one break.
        if (!last || n - *last > apart) ++breaks;
        last = n;
    }
    return breaks;
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace

Reference::Reference(const SoundServer& server, const std::string& source) {
    char pattern[] = "/tmp/velko-parec-XXXXXX";
    int fd = ::mkstemp(pattern);
    // Only the name is wanted, since the shell redirect reopens the file by path.
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
    child_.emplace(server.spawnShell("exec parec --raw --format=s16le --rate=48000 --channels=1 "
                                     "--latency-msec=10 -d " +
                                     source + " >" + path_));
}

Reference::~Reference() { ::unlink(path_.c_str()); }

std::vector<float> Reference::stop() {
    child_->sendSignal(SIGINT);
    // Waiting for the client to exit means it has finished writing before the file is read.
    child_->wait();
    return decodeMonoS16le(readFile(path_));
}

testing::ChildProcess playTone(const SoundServer& server, const std::string& sink, double frequency, double seconds) {
    return server.spawnShell("sox -n -t raw -r 48000 -e float -b 32 -c 1 - synth " + std::to_string(seconds) +
                             " sine " + std::to_string(frequency) +
                             " vol 0.5 | pacat --raw --format=float32le --rate=48000 --channels=1 "
                             "--latency-msec=20 -d " +
                             sink);
}

testing::ChildProcess playBeeps(const SoundServer& server, const std::string& sink, int count) {
    return server.spawnShell(
        "sox -n -t raw -r 48000 -e float -b 32 -c 1 - synth 0.01 sine 1000 vol 0.5 pad 0 0.24 repeat " +
        std::to_string(count - 1) +
        " | pacat --raw --format=float32le --rate=48000 --channels=1 --latency-msec=20 -d " + sink);
}

} // namespace velko::e2e

// Both forms of the stdin-closure watch share one read and one reading of
// its result; they differ only in how they wait for the next one.
#include "event-protocol/stdin_watch.h"

#include "event-protocol/events.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velko::events {
namespace {

// What one read of standard input takes at most: a pipe's default capacity.
// Reading whatever is waiting in one call saves a system call and a wake-up
// per byte; the bytes are dropped either way.
constexpr std::size_t kStdinBlock = std::size_t{64} * 1024;

enum class StdinRead {
    dropped,  // bytes read and dropped, or interrupted: read again
    notReady, // nothing yet on a non-blocking descriptor: wait, then read again
    ended,    // end of file: the host has closed the input
    broken,   // an error that would repeat on every read: the watch ends
};

StdinRead readStdin(char* buffer) {
    ssize_t n = ::read(STDIN_FILENO, buffer, kStdinBlock);
    if (n > 0) return StdinRead::dropped;
    if (n == 0) return StdinRead::ended;
    if (errno == EINTR) return StdinRead::dropped;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return StdinRead::notReady;
    return StdinRead::broken;
}

} // namespace

std::unique_ptr<dispatch::Source> installStdinReadSource() {
    auto source = dispatch::makeReadSource(STDIN_FILENO);
    source->setHandler([watch = source.get()] {
        // The handler runs on the main thread only, so one buffer serves
        // every run.
        static char scratch[kStdinBlock];
        switch (readStdin(scratch)) {
        case StdinRead::dropped:
        case StdinRead::notReady:
            // The source calls again while the descriptor stays readable.
            break;
        case StdinRead::ended:
            exitProcess(0);
        case StdinRead::broken:
            // The descriptor counts as readable for ever: stop reading
            // rather than spin.
            watch->suspend();
            break;
        }
    });
    source->resume();
    return source;
}

void watchStdinInBackground(dispatch::Work onEnd) {
    dispatch::Queue::global().async([onEnd = std::move(onEnd)]() mutable {
        static char scratch[kStdinBlock];
        for (;;) {
            switch (readStdin(scratch)) {
            case StdinRead::dropped:
                continue;
            case StdinRead::notReady: {
                pollfd fd{STDIN_FILENO, POLLIN, 0};
                ::poll(&fd, 1, -1);
                continue;
            }
            case StdinRead::ended:
                dispatch::Queue::main().async(std::move(onEnd));
                return;
            case StdinRead::broken:
                return;
            }
        }
    });
}

} // namespace velko::events

// The stdin-closure watch: the host ends a helper by closing its standard
// input. Whatever it writes there is read and ignored.
//
// One policy for every program, whichever form its threading needs:
// - end of file ends the program (the sentries at once, the recorder through
//   its orderly stop);
// - bytes are read in blocks and dropped;
// - a read that says "try again" (EINTR, or EAGAIN on a non-blocking
//   descriptor inherited from the host) is retried once the descriptor is
//   ready, without spinning;
// - any other read error (standard input opened on a directory, say) would
//   only repeat on every read and is not the host closing the input: the
//   watch ends and the program runs on. The host can still end it by a
//   signal.
#pragma once

#include "platform/dispatch/dispatch.h"

#include <memory>

namespace velko::events {

// The sentries' form: a read source on descriptor 0 on the main queue, which
// runs the watch each time the descriptor is readable. End of file exits with
// status 0 at once. The source is resumed and must be kept for the life of
// the process.
std::unique_ptr<dispatch::Source> installStdinReadSource();

// The recorder's form, for a program whose main thread is busy elsewhere: a
// blocking reader on the global queue. At end of file it submits `onEnd` to
// the main queue.
void watchStdinInBackground(dispatch::Work onEnd);

} // namespace velko::events

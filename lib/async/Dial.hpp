// Opening a TCP connection without holding a thread: the name lookup runs on the C library's own
// resolver threads (never on a loop's thread or a pool of ours) and the connection attempt waits
// through WaitFd, so a coroutine yields for both and an ordinary thread blocks.
#pragma once

#include <cstdint>
#include <string>

#include "async/Async.hpp"

namespace async {

// Resolves host (a name or an address literal) and connects to the first of its addresses that
// accepts, until deadline; gives a non-blocking socket that the caller closes. Past the deadline
// it fails with ErrTimedOut, when its coroutine is cancelled with the cancellation's error, and
// otherwise with the cause of the last failed attempt ("connection refused", a lookup error).
errors::Result<int> Dial(const std::string& host, uint16_t port, Clock::time_point deadline);

}  // namespace async

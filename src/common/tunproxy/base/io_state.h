#pragma once
// The state of a queued (overlapped) read or write, shared by the TAP layer
// and the link sockets.

namespace tunproxy {

// I/O states of an overlapped record: idle, queued (the system still owns
// the I/O), immediate return (finished at once, well or not), cancelled
// (final for the record's life).
enum class io_state : int { idle = 0, queued = 1, immediate_return = 2, cancel = 3 };

}  // namespace tunproxy

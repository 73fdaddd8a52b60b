// The connection's socket opened, a request frame sent and its answer received over it, each
// within the request's deadline.
//
// Every wait is a poll() of the one socket, never a select(): a bridge with many machines
// has descriptors above 1023, which an fd_set cannot hold.
//
// The answer is framed by its header: the first receive asks for the whole answer the
// request expects, and when fewer bytes came, the length field tells how many are still
// missing. So an answer that arrived in one segment costs one wait and one receive, and no
// byte after the answer is read. Every wait takes only what is left until the deadline,
// so a peer that dribbles its answer fails at the deadline, however slowly it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Frames.h"

namespace ravonel::modbus {

using Clock = std::chrono::steady_clock;

struct Connected {
    int fd = -1;   // the connected socket (non-blocking, close-on-exec, no delay), or -1
    int code = 0;  // else errno of the failure
};

// Opens a TCP connection to `host` and `service` (a port number) before the deadline. The
// host is resolved with getaddrinfo() (IPv4 and IPv6, the families the machine has an
// address of) and its addresses are tried in turn until one connects. A host that does not
// resolve fails with ECONNREFUSED, a deadline that passes with ETIMEDOUT (no further address
// is tried then), a connect the peer refuses with the socket's own error. On failure no
// socket stays open.
Connected Connect(const std::string& host, const std::string& service, Clock::time_point deadline);

// Sends the whole frame before the deadline: 0, or errno of the failure (ETIMEDOUT when
// the time ran out, before anything was sent included). A writable socket takes it in one
// send() without a wait.
int SendFrame(int fd, const std::vector<std::uint8_t>& frame, Clock::time_point deadline);

struct Received {
    // 0 when an answer was received, else errno of the failure: ETIMEDOUT when the answer
    // was not whole by the deadline, ECONNRESET when the peer closed the connection.
    int code = 0;
    // The answer checked against the request (when `code` is 0). A header that does not
    // fit ends the receive at once, the rest unread.
    Answer answer;
};

// Receives the answer to `request` before the deadline and checks it; a read's registers
// go to `registers`.
Received ReceiveAnswer(int fd, const std::vector<std::uint8_t>& request, Clock::time_point deadline,
                       std::uint16_t* registers);

}  // namespace ravonel::modbus

// A request frame sent and its answer received over the connection's socket (non-blocking,
// connected by libmodbus), both within the request's deadline.
//
// The answer is framed by its header: the first receive asks for the whole answer the
// request expects, and when fewer bytes came, the length field tells how many are still
// missing. So an answer that arrived in one segment costs one wait and one receive, and no
// byte after the answer is read. Every wait takes only what is left until the deadline,
// so a peer that dribbles its answer fails at the deadline, however slowly it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "Frames.h"

namespace ravonel::modbus {

using Clock = std::chrono::steady_clock;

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

#include "Wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace ravonel::modbus {

namespace {

// Waits until the socket is ready for `events`, at most until the deadline: 0, ETIMEDOUT,
// or errno of the failed wait.
int Wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        const timespec time{static_cast<std::time_t>(left / 1000000000), left % 1000000000};
        pollfd p{fd, events, 0};
        const int n = ::ppoll(&p, 1, &time, nullptr);
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

bool Again(int code) {
    return code == EINTR || code == EAGAIN || code == EWOULDBLOCK;
}

}  // namespace

int SendFrame(int fd, const std::vector<std::uint8_t>& frame, Clock::time_point deadline) {
    if (Clock::now() >= deadline) return ETIMEDOUT;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !Again(errno)) return errno;
        // The socket's buffer is full: wait until it takes more.
        if (const int code = Wait(fd, POLLOUT, deadline); code != 0) return code;
    }
    return 0;
}

Received ReceiveAnswer(int fd, const std::vector<std::uint8_t>& request, Clock::time_point deadline,
                       std::uint16_t* registers) {
    std::array<std::uint8_t, kMaxAduLength> answer{};
    // Until the length field is in, the whole answer the request expects.
    int whole = AnswerLength(request);
    if (whole > kMaxAduLength) return {EMSGSIZE, {}};
    bool framed = false;
    int have = 0;
    while (have < whole) {
        if (const int code = Wait(fd, POLLIN, deadline); code != 0) return {code, {}};
        const ssize_t n =
            ::recv(fd, answer.data() + have, static_cast<std::size_t>(whole - have), 0);
        if (n == 0) return {ECONNRESET, {}};
        if (n < 0) {
            if (Again(errno)) continue;
            return {errno, {}};
        }
        have += static_cast<int>(n);
        if (!framed && have >= kLengthEnd) {
            framed = true;
            const Answer header = CheckHeader(request, answer.data(), whole);
            if (header.kind != Answer::Fits) return {0, header};
        }
    }
    return {0, CheckAnswer(request, answer.data(), have, registers)};
}

}  // namespace ravonel::modbus

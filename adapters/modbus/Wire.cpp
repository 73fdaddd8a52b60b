#include "Wire.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Connects the non-blocking socket to the address before the deadline: 0 or errno.
int ConnectTo(int fd, const addrinfo& address, Clock::time_point deadline) {
    if (Clock::now() >= deadline) return ETIMEDOUT;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    // An interrupted connect goes on by itself, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    if (const int code = Wait(fd, POLLOUT, deadline); code != 0) return code;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// Requests go out at once, not held back to be sent with the next; over IPv4 the packets
// are marked for low delay as well.
void SetLowDelay(int fd, int family) {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (family == AF_INET) {
        const int tos = IPTOS_LOWDELAY;
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
}

}  // namespace

Connected Connect(const std::string& host, const std::string& service, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses) != 0)
        return {-1, ECONNREFUSED};
    Connected result{-1, ECONNREFUSED};
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            result.code = errno;
            continue;
        }
        SetLowDelay(fd, a->ai_family);
        result.code = ConnectTo(fd, *a, deadline);
        if (result.code == 0) {
            result.fd = fd;
            break;
        }
        ::close(fd);
        if (result.code == ETIMEDOUT) break;
    }
    ::freeaddrinfo(addresses);
    return result;
}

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

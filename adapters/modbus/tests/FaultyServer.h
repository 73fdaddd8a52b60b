// A Modbus TCP server of the tests' own that passes each request on to our ModbusServer
// (a ServerThread) and hands its answer back with a chosen fault: one byte every 200 ms,
// another unit id, another transaction id; or in a chosen form of framing: in two
// segments, one byte a millisecond, half of it and then a closed connection or silence, a
// length field that counts more or fewer bytes than follow, bytes that are no Modbus
// answer, an exception answer instead. It serves one client at a time on a free loopback
// port, on a thread of its own; a new client takes the place of the last.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ServerThread.h"

namespace ravonel::modbus::testing {

enum class Fault {
    None,
    Dribble,           // one byte every 200 ms
    WrongUnit,         // the unit id one more
    WrongTransaction,  // the transaction id one more
    TwoSegments,       // the header, and a moment later the rest
    ByteByByte,        // one byte a millisecond
    HalfThenClose,     // the first half, then the connection closed
    HalfThenSilence,   // the first half, then nothing
    LengthTooLarge,    // a length field that counts 65535 bytes
    LengthTooSmall,    // a length field that counts one byte fewer than follow
    Garbage,           // a line of text instead of the answer
    Exception,         // the exception "illegal data address" to the request's function
};

class FaultyServer {
  public:
    static constexpr auto kByteInterval = std::chrono::milliseconds(200);

    FaultyServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t n = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw ServerError("the faulty server cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FaultyServer() {
        stop_ = true;
        thread_.join();
        drop();
        ::close(listen_);
    }
    FaultyServer(const FaultyServer&) = delete;
    FaultyServer& operator=(const FaultyServer&) = delete;

    int port() const { return port_; }
    // The server behind it, with the registers.
    ServerThread& inner() { return inner_; }

    std::atomic<Fault> fault{Fault::None};
    std::atomic<int> connections{0};  // clients accepted so far
    std::atomic<int> answers{0};      // answers handed back, whole or not

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }

    void drop() {
        if (client_ >= 0) ::close(client_);
        if (upstream_ >= 0) ::close(upstream_);
        client_ = upstream_ = -1;
    }

    // Reads exactly `n` bytes, waiting at most a second for each; false when the peer is
    // gone or silent, or the server stops.
    bool readAll(int fd, std::uint8_t* into, std::size_t n) {
        std::size_t got = 0;
        while (got < n && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
            const ssize_t r = ::recv(fd, into + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return got == n;
    }

    // One frame: the 7-byte header and as many bytes as its length field counts after it.
    bool readFrame(int fd, std::vector<std::uint8_t>& frame) {
        frame.assign(7, 0);
        if (!readAll(fd, frame.data(), 7)) return false;
        const int length = (frame[4] << 8) | frame[5];
        if (length < 2 || length > 254) return false;
        frame.resize(static_cast<std::size_t>(6 + length));
        return readAll(fd, frame.data() + 7, frame.size() - 7);
    }

    bool sendAll(const std::uint8_t* data, std::size_t n) {
        return ::send(client_, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }

    static void SetLength(std::vector<std::uint8_t>& frame, int length) {
        frame[4] = static_cast<std::uint8_t>(length >> 8);
        frame[5] = static_cast<std::uint8_t>(length & 0xFF);
    }

    // Sends the frame one byte every `interval`.
    void dribble(const std::vector<std::uint8_t>& frame, std::chrono::milliseconds interval) {
        for (std::uint8_t byte : frame) {
            if (stop_ || !sendAll(&byte, 1)) return;
            std::this_thread::sleep_for(interval);
        }
    }

    // Hands the answer back with the fault of the moment.
    void answer(std::vector<std::uint8_t> frame) {
        ++answers;
        const Fault f = fault;
        const std::size_t half = frame.size() / 2;
        switch (f) {
            case Fault::Dribble:
                dribble(frame, kByteInterval);
                return;
            case Fault::ByteByByte:
                dribble(frame, std::chrono::milliseconds(1));
                return;
            case Fault::TwoSegments:
                sendAll(frame.data(), 7);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sendAll(frame.data() + 7, frame.size() - 7);
                return;
            case Fault::HalfThenClose:
                sendAll(frame.data(), half);
                drop();
                return;
            case Fault::HalfThenSilence:
                sendAll(frame.data(), half);
                return;
            case Fault::WrongUnit:
                frame[6] = static_cast<std::uint8_t>(frame[6] + 1);
                break;
            case Fault::WrongTransaction:
                frame[1] = static_cast<std::uint8_t>(frame[1] + 1);
                break;
            case Fault::LengthTooLarge:
                SetLength(frame, 0xFFFF);
                break;
            case Fault::LengthTooSmall:
                SetLength(frame, static_cast<int>(frame.size()) - 7);
                break;
            case Fault::Garbage: {
                const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
                frame.assign(text, text + sizeof text - 1);
                break;
            }
            case Fault::Exception:
                frame.resize(9);
                SetLength(frame, 3);
                frame[7] = static_cast<std::uint8_t>(frame[7] | 0x80);
                frame[8] = 2;
                break;
            case Fault::None:
                break;
        }
        sendAll(frame.data(), frame.size());
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                drop();
                client_ = fd;
                const int yes = 1;
                ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in a = Loopback(inner_.port());
                if (upstream_ < 0 ||
                    ::connect(upstream_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
                    drop();
                ++connections;
                continue;
            }
            if (fds.size() < 2 || fds[1].revents == 0) continue;
            std::vector<std::uint8_t> request, reply;
            if (!readFrame(client_, request) ||
                ::send(upstream_, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size()) ||
                !readFrame(upstream_, reply)) {
                drop();
                continue;
            }
            answer(std::move(reply));
        }
    }

    ServerThread inner_;
    int listen_ = -1;
    int port_ = 0;
    int client_ = -1;
    int upstream_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ravonel::modbus::testing

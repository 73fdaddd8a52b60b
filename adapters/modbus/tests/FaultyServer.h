// A Modbus TCP server of the tests' own that passes each request on to our ModbusServer
// (a ServerThread) and hands its answer back with a chosen fault: one byte every 200 ms,
// another unit id, another transaction id. It serves one client at a time on a free
// loopback port, on a thread of its own; a new client takes the place of the last.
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

enum class Fault { None, Dribble, WrongUnit, WrongTransaction };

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

    // Hands the answer back with the fault of the moment.
    void answer(std::vector<std::uint8_t> frame) {
        ++answers;
        const Fault f = fault;
        if (f == Fault::WrongUnit) frame[6] = static_cast<std::uint8_t>(frame[6] + 1);
        if (f == Fault::WrongTransaction) frame[1] = static_cast<std::uint8_t>(frame[1] + 1);
        if (f != Fault::Dribble) {
            sendAll(frame.data(), frame.size());
            return;
        }
        for (std::uint8_t byte : frame) {
            if (stop_ || !sendAll(&byte, 1)) return;
            std::this_thread::sleep_for(kByteInterval);
        }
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

/*
 * Relays TCP connections between clients and a port on the loopback address, and can break them on
 * demand while both ends keep running. One thread accepts, connects onward and copies bytes in
 * both directions, and it alone owns the connected socket pairs. Other threads only set cut_ or
 * stop_ under the mutex; cut() and the destructor then write a byte to the wake pipe so that the
 * thread's poll returns at once.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"

namespace ravonel::mqtt::testing {

namespace {

[[noreturn]] void Die(const std::string& what) {
    throw std::runtime_error(what);
}

}  // namespace

Forwarder::Forwarder(int targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) Die("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        Die("no forwarder");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the wake pipe from its first turn.
    thread_ = std::thread([this] { run(); });
}

Forwarder::~Forwarder() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    // The thread still polls the listener and the pipe until it ends, so they may be closed only
    // after the join.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Returns once the flag is set; the thread closes the connections on its next turn, so they may
// stand a moment longer.
void Forwarder::cut() {
    {
        std::lock_guard lock(mutex_);
        cut_ = true;
    }
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
}

// Needs no wake: the listener stayed open during the cut, and the flag is read again for each
// accepted client.
void Forwarder::restore() {
    std::lock_guard lock(mutex_);
    cut_ = false;
}

void Forwarder::run() {
    struct Pair {
        int a, b;
    };
    std::vector<Pair> pairs;
    const auto closeAll = [&] {
        for (const auto& p : pairs) {
            ::close(p.a);
            ::close(p.b);
        }
        pairs.clear();
    };
    for (;;) {
        bool cut = false;
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
            cut = cut_;
        }
        if (cut) closeAll();
        std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({p.a, POLLIN, 0});
            fds.push_back({p.b, POLLIN, 0});
        }
        // On a failure, such as an interruption, the next turn reads the flags and builds the list
        // anew. The 200 ms bound has the flags looked at even without a wake.
        if (::poll(fds.data(), fds.size(), 200) < 0) continue;
        const std::size_t polled = pairs.size();  // a pair accepted below waits a turn
        if (fds[1].revents != 0) {
            char buffer[64];
            // One read takes up to 64 wake bytes, so several quick calls of cut() cost one turn.
            [[maybe_unused]] auto n = ::read(wake_[0], buffer, sizeof buffer);
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(static_cast<std::uint16_t>(target_));
                bool refuse = false;
                {
                    std::lock_guard lock(mutex_);
                    // Read again because a cut may have come while poll was waiting. A refused
                    // client is accepted and then closed: it sees its connection end, not a
                    // refused connect.
                    refuse = cut_;
                }
                if (refuse || server < 0 ||
                    ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(client);
                    if (server >= 0) ::close(server);
                } else {
                    pairs.push_back({client, server});
                }
            }
        }
        // Pairs accepted in this turn have no entry in fds and are carried over unread. They move
        // ahead of the older ones, which does no harm, as fds is rebuilt from the list each turn.
        std::vector<Pair> kept(pairs.begin() + static_cast<std::ptrdiff_t>(polled), pairs.end());
        for (std::size_t i = 0; i < polled; ++i) {
            bool ok = true;
            for (int side = 0; side < 2 && ok; ++side) {
                // The first two entries are the listener and the wake pipe, then come two per
                // pair: pair 1 has entries 4 and 5. A hang-up or error also counts as an event,
                // and the read below then ends the pair.
                if (fds[2 + 2 * i + side].revents == 0) continue;
                const int from = side == 0 ? pairs[i].a : pairs[i].b;
                const int to = side == 0 ? pairs[i].b : pairs[i].a;
                char buffer[16384];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                // End of stream, a read error or an incomplete send on one side closes both sides;
                // half-open connections are not kept. MSG_NOSIGNAL turns a write to a closed peer
                // into an error instead of a SIGPIPE that would end the test program.
                ok = n > 0 && ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
            if (ok) {
                kept.push_back(pairs[i]);
            } else {
                ::close(pairs[i].a);
                ::close(pairs[i].b);
            }
        }
        pairs.swap(kept);
    }
    closeAll();
}

// A watched socket or a timer of the pump; `alive` ends with its handle.
}  // namespace ravonel::mqtt::testing

// The host's loop drives the standing connection: the client's socket and housekeeping
// on the host's thread, and the notifications raised there.
#include <mosquitto.h>
#include <poll.h>

#include <algorithm>

#include "Connection.h"

namespace ravonel::mqtt {

void Connection::pollLocked(Clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    const int wait = static_cast<int>(std::clamp<milliseconds::rep>(
        left.count(), 0, std::chrono::duration_cast<milliseconds>(kHousekeeping).count()));
    pollfd watched{mosquitto_socket(session_.client()), POLLIN, 0};
    if (watched.fd < 0) {
        std::lock_guard lock(mutex_);
        lose("the connection has no socket");
        settleLocked();
        return;
    }
    if (mosquitto_want_write(session_.client())) watched.events |= POLLOUT;
    const int n = ::poll(&watched, 1, wait);
    const bool readable = n > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool writable = n > 0 && (watched.revents & POLLOUT) != 0;
    stepLocked(readable, writable, true);
}

void Connection::stepLocked(bool read, bool write, bool housekeeping) {
    int rc = MOSQ_ERR_SUCCESS;
    if (read) rc = mosquitto_loop_read(session_.client(), 1);
    if (rc == MOSQ_ERR_SUCCESS && write) rc = mosquitto_loop_write(session_.client(), 1);
    if (rc == MOSQ_ERR_SUCCESS && housekeeping) rc = mosquitto_loop_misc(session_.client());
    const std::string reason = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
    if (read) trimAfterDrop();
    std::lock_guard lock(mutex_);
    if (rc != MOSQ_ERR_SUCCESS) lose(reason);
    settleLocked();
}

void Connection::onReady(bool writable) {
    std::vector<Note> notes;
    {
        std::lock_guard handleLock(handleMutex_);
        if (!adopted_) return;
        stepLocked(!writable, writable, false);
        std::lock_guard lock(mutex_);
        notes.swap(pending_);
    }
    // Straight from the host's loop: the notifications are raised now, on its thread.
    for (const Note& note : notes) raise(note);
}

void Connection::onHousekeeping() {
    std::vector<Note> notes;
    {
        std::lock_guard handleLock(handleMutex_);
        if (!adopted_) return;
        stepLocked(false, false, true);
        std::lock_guard lock(mutex_);
        notes.swap(pending_);
    }
    for (const Note& note : notes) raise(note);
}

void Connection::settle() {
    std::lock_guard handleLock(handleMutex_);
    std::lock_guard lock(mutex_);
    settleLocked();
}

bool Connection::adoptLocked() {
    if (adopted_) return true;
    if (!handedOver_ || phase_ != Phase::Connected || session_.client() == nullptr || stop_)
        return false;
    // The client stays in its threaded mode, which queues what it sends instead of
    // writing it at once: the write watch sends it once the loop comes round, so that the
    // acknowledgement of a notification's message goes after the notification is raised.
    const int fd = mosquitto_socket(session_.client());
    if (fd < 0) {
        lose("the connection has no socket");
        return false;
    }
    const std::weak_ptr<Connection> self = weak_from_this();
    try {
        socketWatch_ = loop_->watch(fd, [self](bool writable) {
            if (const auto c = self.lock()) c->onReady(writable);
        });
        housekeeping_ = loop_->every(kHousekeeping, [self] {
            if (const auto c = self.lock()) c->onHousekeeping();
        });
    } catch (const std::exception& e) {
        socketWatch_.reset();
        housekeeping_.reset();
        lose(std::string("the host cannot watch the connection: ") + e.what());
        return false;
    }
    adopted_ = true;
    adoptedEpoch_ = epoch_;
    socketWatch_->wantWrite(mosquitto_want_write(session_.client()));
    return true;
}

void Connection::settleLocked() {
    if (!adopted_) return;
    if (phase_ == Phase::Connected && epoch_ == adoptedEpoch_ && !stop_) {
        socketWatch_->wantWrite(mosquitto_want_write(session_.client()));
        return;
    }
    letGoLocked();
}

void Connection::letGoLocked() {
    socketWatch_.reset();
    housekeeping_.reset();
    adopted_ = false;
    cv_.notify_all();
}

void Connection::adoptNow() {
    std::lock_guard handleLock(handleMutex_);
    std::lock_guard lock(mutex_);
    adoptLocked();
}

}  // namespace ravonel::mqtt

/*
 * Gathers posted work, ready descriptors and due timers into batches of events that the caller of
 * take runs. The mutex covers only the queue of posted work, so post may come from another thread,
 * while watches, timers and polling belong to the thread that runs the loop. An eventfd polled
 * along with the watches ends a wait when work is posted.
 */
#include "PollLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ravonel::mqtt {

using std::chrono::milliseconds;

class PollLoop::Handle : public Watch {
  public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // Only marks the entry. Events already taken share it and test the mark before calling back,
    // and the next take removes it from the list.
    ~Handle() override { entry_->alive = false; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void wantWrite(bool on) override { entry_->write = on; }

  private:
    std::shared_ptr<Entry> entry_;
};

PollLoop::PollLoop() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PollLoop::~PollLoop() {
    ::close(wake_);
}

void PollLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{Clock::now(), std::move(work)});
    }
    wake();
}

void PollLoop::wake() {
    const std::uint64_t one = 1;
    // The result can be ignored: a full counter refuses the write, but then the descriptor is
    // readable already and the wait ends anyway.
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

std::unique_ptr<Reactor::Watch> PollLoop::watch(int fd, std::function<void(bool)> ready) {
    auto entry = std::make_shared<Entry>();
    entry->fd = fd;
    entry->ready = std::move(ready);
    entries_.push_back(entry);
    // The entry lives only as long as this handle, so a caller that drops it ends the watch at
    // once.
    return std::make_unique<Handle>(entry);
}

std::unique_ptr<Reactor::Watch> PollLoop::every(milliseconds period, std::function<void()> due) {
    auto entry = std::make_shared<Entry>();
    entry->period = period;
    // The first tick comes one full period from now, not immediately.
    entry->due = Clock::now() + period;
    entry->tick = std::move(due);
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry);
}

void PollLoop::waitUntil(Clock::time_point until) {
    for (const auto& e : entries_)
        if (e->alive && e->fd < 0) until = std::min(until, e->due);
    // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the time is reached. The
    // wait is capped at 60 seconds and ends early for events, so a return does not mean that the
    // time has come.
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    poll(static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 60000)));
}

std::size_t PollLoop::queued() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::deque<PollLoop::Event> PollLoop::take(Clock::duration fresh) {
    std::deque<Event> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(events_);
    }
    auto now = Clock::now();
    // Looks at the descriptors without waiting, but only if no poll has run since the last take
    // and the last look is at least this old. Busy callers thus save system calls.
    if (!polled_ && now - seen_ >= fresh) {
        poll(0);
        now = seen_;
    }
    polled_ = false;
    std::erase_if(entries_, [](const auto& e) { return !e->alive; });
    for (const auto& e : entries_) {
        if (e->fd >= 0) {
            const short got = e->revents;
            // Cleared so that one poll result is handed out once.
            e->revents = 0;
            // Hang-up and error go to the read side, where the next read reveals them.
            if ((got & (POLLIN | POLLHUP | POLLERR)) != 0)
                taken.push_back(Event{seen_, [e] {
                                          if (e->alive) e->ready(false);
                                      }});
            if ((got & POLLOUT) != 0)
                taken.push_back(Event{seen_, [e] {
                                          // Asked again at run time, because an earlier event of
                                          // the same batch may have turned writing off.
                                          if (e->alive && e->write) e->ready(true);
                                      }});
        } else if (e->due <= now + kTimerSlack) {
            // Counted from now, so missed periods are not made up: a 100 ms timer looked at 350 ms
            // late ticks once and is next due 100 ms from now.
            e->due = now + e->period;
            taken.push_back(Event{now, [e] {
                                      if (e->alive) e->tick();
                                  }});
        }
    }
    return taken;
}

void PollLoop::poll(int timeoutMs) {
    fds_.assign(1, pollfd{wake_, POLLIN, 0});
    for (const auto& e : entries_)
        if (e->alive && e->fd >= 0)
            fds_.push_back(pollfd{e->fd, static_cast<short>(POLLIN | (e->write ? POLLOUT : 0)), 0});
    {
        std::lock_guard lock(mutex_);
        // Work already queued must not wait out the timeout. Work posted after this test still
        // ends the poll through the eventfd.
        if (!events_.empty()) timeoutMs = 0;
    }
    const int n = ::poll(fds_.data(), fds_.size(), timeoutMs);
    seen_ = Clock::now();
    polled_ = true;
    // A timeout, or a failure such as an interrupting signal, leaves the entries as they were.
    if (n <= 0) return;
    if ((fds_[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
    }
    std::size_t i = 1;
    // Results are matched by position, so this loop must select the same entries in the same order
    // as the one that filled the array; slot 0 is the eventfd.
    for (const auto& e : entries_)
        if (e->alive && e->fd >= 0) e->revents = fds_[i++].revents;
}

}  // namespace ravonel::mqtt

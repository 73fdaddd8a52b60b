/*
 * Carries a stop signal from handler context into the Qt event loop. OnStopSignal puts the
 * signal's number into a pipe, the notifier wakes the loop, and readPipe empties the pipe and
 * emits stopRequested. The handler can reach only file-level state, so the pipe and the
 * first-signal mark are shared by the process. The constructor needs the pipe ready before it
 * installs the handlers, and the destructor works in the opposite order.
 */
#include "StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ravonel::panel {

namespace {

// -1 means that no StopSignals object exists; the constructor checks this.
int g_pipe[2] = {-1, -1};
// The first signal that came, 0 before; a lock-free atomic, for the signal may come on
// any thread of the panel (the window's or the control thread).
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction g_previousTerm {};
struct sigaction g_previousInt {};

// Async-signal-safe only: a write into the pipe, or _exit on the second signal.
extern "C" void OnStopSignal(int signal) {
    // The first signal finds 0 and goes on. A later one ends the process, SIGINT (2) with status
    // 130, and _exit skips destructors and exit handlers, which must not run in a signal handler.
    if (g_signal.exchange(signal) != 0) _exit(StopSignals::ImmediateExitStatus(signal));
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// Call it directly after the failed call, while errno still belongs to it.
[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("cannot handle the stop signals: ") + what + ": " +
                             std::strerror(errno));
}

}  // namespace

const char* SignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "a signal";
    }
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    if (g_pipe[0] >= 0) throw std::runtime_error("cannot handle the stop signals twice");
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe");
    g_signal = 0;
    notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readPipe(); });

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &g_previousTerm) != 0) Fail("SIGTERM");
    if (::sigaction(SIGINT, &action, &g_previousInt) != 0) Fail("SIGINT");
}

StopSignals::~StopSignals() {
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    // The handlers are restored by now, so nothing writes to the pipe any more; the notifier must
    // go before the descriptor it watches is closed.
    notifier_.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::readPipe() {
    unsigned char bytes[16];
    int last = 0;
    // Reads until the pipe is empty; being non-blocking, it then returns an error instead of
    // holding up the event loop.
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n > 0) {
            last = bytes[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (last != 0) emit stopRequested(last);
}

}  // namespace ravonel::panel

/*
 * Turns a file descriptor or a period into Qt notifiers or a timer, and hands back a watch whose
 * lifetime is the subscription. Events run the caller's callback through a guard that prints
 * exceptions to stderr. Destroying a watch silences its Qt objects at once but deletes them later,
 * so a callback may drop its own watch. Those objects are children of the home object, so a watch
 * must be destroyed before that home.
 */
#include "QtLoop.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <exception>

namespace ravonel::panel {

namespace {

// Nothing may escape into Qt's event loop: a failure that reaches here is reported.
void Guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-panel: the broker connection failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ravonel-panel: the broker connection failed\n");
    }
}

// A watch may end inside its own callback: its Qt objects go once the loop comes round.
void Retire(QObject* object) {
    object->deleteLater();
}

class SocketWatch : public mqtt::Reactor::Watch {
  public:
    SocketWatch(int fd, std::function<void(bool)> ready, QObject* home)
        : read_(new QSocketNotifier(fd, QSocketNotifier::Read, home)),
          write_(new QSocketNotifier(fd, QSocketNotifier::Write, home)) {
        // A notifier starts enabled, and a socket with room to send is writable nearly all the
        // time: left on, this one would fire on every pass of the loop.
        write_->setEnabled(false);
        QObject::connect(read_, &QSocketNotifier::activated, read_,
                         [ready] { Guarded([&] { ready(false); }); });
        QObject::connect(write_, &QSocketNotifier::activated, write_,
                         [ready] { Guarded([&] { ready(true); }); });
    }
    ~SocketWatch() override {
        // Deletion waits for the event loop, so both notifiers are switched off here; otherwise
        // they could still call back after the watch has gone.
        read_->setEnabled(false);
        write_->setEnabled(false);
        Retire(read_);
        Retire(write_);
    }
    void wantWrite(bool on) override {
        if (write_->isEnabled() != on) write_->setEnabled(on);
    }

  private:
    QSocketNotifier* read_;
    QSocketNotifier* write_;
};

class TimerWatch : public mqtt::Reactor::Watch {
  public:
    TimerWatch(std::chrono::milliseconds period, std::function<void()> due, QObject* home)
        : timer_(new QTimer(home)) {
        // The timer is also the connection's context, so deleting it ends the connection.
        QObject::connect(timer_, &QTimer::timeout, timer_, [due] { Guarded(due); });
        timer_->start(period);
    }
    ~TimerWatch() override {
        timer_->stop();
        Retire(timer_);
    }

  private:
    QTimer* timer_;
};

}  // namespace

QtLoop::QtLoop(QObject* home) : home_(home) {}

std::unique_ptr<mqtt::Reactor::Watch> QtLoop::watch(int fd, std::function<void(bool)> ready) {
    return std::make_unique<SocketWatch>(fd, std::move(ready),
                                         home_ ? home_ : QCoreApplication::instance());
}

std::unique_ptr<mqtt::Reactor::Watch> QtLoop::every(std::chrono::milliseconds period,
                                                    std::function<void()> due) {
    return std::make_unique<TimerWatch>(period, std::move(due),
                                        home_ ? home_ : QCoreApplication::instance());
}

}  // namespace ravonel::panel

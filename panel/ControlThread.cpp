#include "ControlThread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "QtHost.h"

namespace ravonel::panel {

namespace {

// Nothing may escape into an event loop: a failure that reaches here is reported.
void Guarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-panel: on the control thread: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ravonel-panel: on the control thread: unknown failure\n");
    }
}

// The works handed to one thread, in the order they were handed over. Qt's event queue
// carries one event per work, which takes the oldest; the work itself goes through this
// queue's own lock, after its event was posted, so that the hand-over is ordered for every
// tool that watches the program's locks (Qt's own are not all visible to them).
struct Handover {
    std::mutex mutex;
    std::condition_variable added;
    std::deque<std::function<void()>> works;
};

Handover& HandoverTo(QThread* thread) {
    static std::mutex mutex;
    static std::map<QThread*, std::unique_ptr<Handover>> byThread;
    std::lock_guard lock(mutex);
    std::unique_ptr<Handover>& h = byThread[thread];
    if (!h) h = std::make_unique<Handover>();
    return *h;
}

struct State {
    std::mutex mutex;
    QThread* thread = nullptr;
    QObject* context = nullptr;
    bool ended = false;
};

State& TheState() {
    static State state;
    return state;
}

void EndAtApplicationEnd() {
    ControlThread::finish();
}

// The thread and its context object, started on first use.
QObject* Started() {
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (s.context != nullptr || s.ended) return s.context;
    s.thread = new QThread();
    s.thread->setObjectName(QStringLiteral("ravonel-control"));
    s.context = new QObject();
    s.context->moveToThread(s.thread);
    s.thread->start();
    if (QCoreApplication::instance() != nullptr) qAddPostRoutine(EndAtApplicationEnd);
    return s.context;
}

// A flag the waiting thread sleeps on in its event loop; setting it wakes that loop.
class Completion {
  public:
    Completion() : dispatcher_(QThread::currentThread()->eventDispatcher()) {}
    void set() {
        done_.store(true);
        if (dispatcher_ != nullptr) dispatcher_->wakeUp();
    }
    // Runs the calling thread's events until the flag is set.
    void wait() const {
        while (!done_.load()) {
            if (dispatcher_ != nullptr)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            else
                QThread::usleep(500);
        }
    }

  private:
    std::atomic<bool> done_{false};
    QAbstractEventDispatcher* dispatcher_;
};

}  // namespace

void ControlThread::post(std::function<void()> work) {
    QObject* context = Started();
    if (context == nullptr) return;  // the thread has ended: nothing runs any more
    Queue(context, [work = std::move(work)] { Guarded(work); });
}

void Queue(QObject* receiver, std::function<void()> work) {
    Handover& h = HandoverTo(receiver->thread());
    QMetaObject::invokeMethod(
        receiver,
        [] {
            // The event carries nothing: its work is the oldest of this thread's handover.
            Handover& h = HandoverTo(QThread::currentThread());
            std::function<void()> next;
            {
                // Its work follows its event at once (see Handover).
                std::unique_lock lock(h.mutex);
                h.added.wait(lock, [&h] { return !h.works.empty(); });
                next = std::move(h.works.front());
                h.works.pop_front();
            }
            next();
        },
        Qt::QueuedConnection);
    {
        std::lock_guard lock(h.mutex);
        h.works.push_back(std::move(work));
    }
    h.added.notify_one();
}

void ControlThread::call(const std::function<void()>& work) {
    if (current()) {
        Guarded(work);
        return;
    }
    if (Started() == nullptr) return;
    auto done = std::make_shared<Completion>();
    post([work, done] {
        Guarded(work);
        done->set();
    });
    done->wait();
}

bool ControlThread::current() {
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.thread != nullptr && QThread::currentThread() == s.thread;
}

QObject* ControlThread::context() {
    return Started();
}

void ControlThread::finish() {
    State& s = TheState();
    QThread* thread = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (s.thread == nullptr || s.ended || QThread::currentThread() == s.thread) return;
        thread = s.thread;
    }
    // What is queued runs first; then the context goes on its own thread and the loop ends.
    call([] {
        DeferredDestruction::sweep();
        State& st = TheState();
        std::lock_guard lock(st.mutex);
        st.context->deleteLater();  // it is running this call
        st.context = nullptr;
        st.ended = true;
        QThread::currentThread()->quit();
    });
    // The window's events run while the thread ends: a control may wait for a dialog.
    while (!thread->wait(5)) {
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::lock_guard lock(s.mutex);
    delete s.thread;
    s.thread = nullptr;
}

void CallOnWindowThread(const std::function<void()>& work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
        Guarded(work);
        return;
    }
    auto done = std::make_shared<Completion>();
    Queue(app, [work, done] {
        Guarded(work);
        done->set();
    });
    done->wait();
}

}  // namespace ravonel::panel

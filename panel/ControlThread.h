// The control thread: one thread of the application, with its own event loop, on which
// every control of the panel runs with its timer, its components and their waits. The
// window's thread only shows what the controls' surfaces hold and hands the operator's
// clicks, the language change and the host's calls to this thread, in the order given;
// nothing a control does on the network can block the window.
//
// A control on this thread sees exactly one thread: where it yields (Host::yield), the
// events queued to this thread run nested, as they would on any single-threaded host.
#pragma once

#include <QObject>
#include <functional>

namespace ravonel::panel {

class ControlThread {
  public:
    // Runs `work` later on the control thread, after everything posted before it from the
    // same thread; safe to call from any thread, also from the control thread itself. The
    // thread starts on first use. Nothing raised in `work` escapes.
    static void post(std::function<void()> work);
    // Runs `work` on the control thread and returns when it has run; the caller's own
    // events go on being processed meanwhile. On the control thread it runs at once. For
    // start-up, the end and tests: while a control waits on the network this waits too.
    static void call(const std::function<void()>& work);
    // Whether the calling thread is the control thread.
    static bool current();
    // An object that lives on the control thread, as the context of queued calls.
    static QObject* context();
    // Runs what is still queued, then ends the thread. Called on the window's thread when
    // the application ends (also by itself, from the application's destruction).
    static void finish();
};

// Runs `work` later on the thread of `receiver`, queued into that thread's event loop,
// after everything queued there before from the same thread; safe from any thread. Every
// hand-over between the panel's threads goes through here. `receiver` must live as long
// as its thread's event loop runs (the application object, the control thread's context).
void Queue(QObject* receiver, std::function<void()> work);

// Runs `work` on the window's (the application object's) thread and returns when it has
// run; on the control thread the control thread's events go on being processed
// meanwhile (as in a modal dialog), on the window's thread it runs at once.
void CallOnWindowThread(const std::function<void()>& work);

}  // namespace ravonel::panel

// The Qt host of the control: the yield to Qt's event processing, the hand-over of
// events that arrive on other threads, and the deferred destruction of a control that
// is still inside one of its procedures.
//
// Threads: every control runs on the control thread (ControlThread.h), and so do its
// components: the MQTT adapter's connection is driven by that thread's loop (QtLoop) and
// the panel's simulated machine runs there. A server that receives on a thread of its own
// hands its notifications over itself (ControlThread::post).
#pragma once

#include <QDateTime>
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outside/Components.h"
#include "outside/Host.h"
#include "outside/Tick.h"
#include "outside/Variant.h"

namespace ravonel::panel {

class QtHost : public Host {
  public:
    // Processes the pending events once; clicks, ticks of other controls and server
    // notifications may run inside.
    void yield() override;
};

// Runs `work` later on the thread of the application object (the window's thread), queued into its
// event loop, also when called there (a server posts from inside the control's calls, where it must
// not run).
void QueueOnUiThread(std::function<void()> work);

// The control that runs at this moment on the calling thread, by its instance key, so that a report
// of the error-message service can name the control it came from. The host marks every delivery
// into a control with a scope; deliveries nest where a control yields and another one runs, and the
// innermost one is the control that runs.
class ReportingControl {
  public:
    // `instanceKey` is read when a report asks for it (Init fills it in) and must live
    // as long as the scope.
    class Scope {
      public:
        explicit Scope(const std::string* instanceKey);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
    // The instance key of the innermost running control; empty when none runs.
    static std::string current();
};

// The last record the controls wrote into each PLC variable and each server item, with
// the wall-clock time of the write. Only arrays (records) are kept. And the last value
// read from each PLC variable that is not a record (a counter), with the time of the
// read, until the next write, so that a view can show what the control read a moment ago
// instead of asking the PLC again. The control thread writes, any thread reads.
class RecordWatch {
  public:
    struct Written {
        Variant record;
        QDateTime time;
    };
    void wrote(const std::string& name, const Variant& value);
    std::optional<Written> last(const std::string& name) const;
    void read(const std::string& name, const Variant& value);
    // The last value read from the variable, with its time (UTC).
    std::optional<Written> lastRead(const std::string& name) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Written> written_;
    std::map<std::string, Written> read_;
};

// The component factory handed to the control in the panel: it creates the objects
// through `inner`; a notification of the data access object (which comes on the
// user-interface thread) is delivered as coming from the control that made the object,
// and none after the object is released. With a record watch, the records written
// through the PLC access and the data access objects are noted in it; with a message
// service, that service takes the control's reports.
// The components of the panel's control, with the panel's watch of its records; the marks
// of its ticks go on to `marks` (the components that read a tick's variables together),
// and a notification that runs in the middle of a tick ends them there.
class PanelComponents : public Components, public TickMarks {
  public:
    explicit PanelComponents(Components& inner, RecordWatch* watch = nullptr,
                             std::shared_ptr<ErrorMessage> messages = nullptr,
                             TickMarks* marks = nullptr)
        : inner_(inner), watch_(watch), messages_(std::move(messages)), marks_(marks) {}
    std::shared_ptr<ServerObject> CreateServerObject() override;
    std::shared_ptr<StatusObject> CreateStatusObject() override;
    std::shared_ptr<DataAccess> CreateDataAccess() override;
    std::shared_ptr<PlcAccess> CreatePlcAccess() override;
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override;
    std::shared_ptr<PathComponent> CreatePathComponent() override;

    void readAhead() override;
    void beginTick() override;
    void endTick() override;

  private:
    Components& inner_;
    RecordWatch* watch_;
    std::shared_ptr<ErrorMessage> messages_;
    TickMarks* marks_;
};

// Something whose destruction must wait while `busy` answers true.
struct Deferred {
    std::function<bool()> busy;
    std::shared_ptr<void> keep;  // destroyed once busy() is false
};

// Keeps deferred objects until they may go; it looks at them each time the control
// thread's event loop comes round again. Destroys what is left when the application ends.
// sweep() on another thread runs on the control thread and waits for it.
class DeferredDestruction : public QObject {
    Q_OBJECT
  public:
    static void adopt(Deferred item);
    // Destroys every kept object that is no longer busy; true when none is left.
    static bool sweep();

  private:
    DeferredDestruction();
    static DeferredDestruction& instance();
    void schedule();
    std::vector<Deferred> items_;
    bool scheduled_ = false;
};

}  // namespace ravonel::panel

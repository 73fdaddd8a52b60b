// The Qt host of the control: the yield to Qt's event processing, the hand-over of
// events that arrive on other threads, and the deferred destruction of a control that
// is still inside one of its procedures.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "outside/Components.h"
#include "outside/Host.h"

namespace ravonel::panel {

class QtHost : public Host {
  public:
    // Processes the pending events once; clicks, ticks of other controls and server
    // notifications may run inside.
    void yield() override;
};

// Runs `work` on the thread of the application object: at once when called there,
// otherwise queued into its event loop.
void RunOnUiThread(std::function<void()> work);

// The component factory handed to the control in the panel: it creates the objects
// through `inner` and routes the data access object's Notify event to the user-interface
// thread, so that a server that notifies from its own thread never calls into the
// control there.
class UiThreadComponents : public Components {
  public:
    explicit UiThreadComponents(Components& inner) : inner_(inner) {}
    std::shared_ptr<ServerObject> CreateServerObject() override;
    std::shared_ptr<StatusObject> CreateStatusObject() override;
    std::shared_ptr<DataAccess> CreateDataAccess() override;
    std::shared_ptr<PlcAccess> CreatePlcAccess() override;
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override;
    std::shared_ptr<PathComponent> CreatePathComponent() override;

  private:
    Components& inner_;
};

// Something whose destruction must wait while `busy` answers true.
struct Deferred {
    std::function<bool()> busy;
    std::shared_ptr<void> keep;  // destroyed once busy() is false
};

// Keeps deferred objects until they may go; it looks at them each time the event loop
// comes round again. Destroys what is left when the application ends.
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

// A Qt event loop as the reactor that drives the MQTT adapter's broker connection on the
// thread of that loop (in the panel: the control thread): socket notifiers for the
// connection's socket, a QTimer for its housekeeping, queued calls for the hand-over from
// the connecting thread. A notification then reaches the control straight from that loop,
// with no other thread woken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "MqttServer.h"

class QObject;

namespace ravonel::panel {

class QtLoop : public mqtt::Reactor {
  public:
    // The loop of the thread `home` lives on (null: the application object's). Every call
    // but post comes from that thread.
    explicit QtLoop(QObject* home = nullptr);
    // Queued into the home thread's event loop.
    void post(std::function<void()> work) override;
    std::unique_ptr<Watch> watch(int fd, std::function<void(bool writable)> ready) override;
    std::unique_ptr<Watch> every(std::chrono::milliseconds period,
                                 std::function<void()> due) override;

  private:
    QObject* home_;
};

}  // namespace ravonel::panel

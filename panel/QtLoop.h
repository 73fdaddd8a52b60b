// A Qt event loop as the reactor the MQTT adapter's broker connection lives on (in the
// panel: the control thread's loop): socket notifiers for the connection's socket, QTimers
// for its housekeeping, its attempts' deadlines and its back-off. A notification then
// reaches the control straight from that loop, with no other thread woken.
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
    // comes from that thread.
    explicit QtLoop(QObject* home = nullptr);
    std::unique_ptr<Watch> watch(int fd, std::function<void(bool writable)> ready) override;
    std::unique_ptr<Watch> every(std::chrono::milliseconds period,
                                 std::function<void()> due) override;

  private:
    QObject* home_;
};

}  // namespace ravonel::panel

// The Qt event loop as the reactor that drives the MQTT adapter's broker connection on the
// user-interface thread: socket notifiers for the connection's socket, a QTimer for its
// housekeeping, queued calls for the hand-over from the connecting thread. A notification
// then reaches the control straight from Qt's loop, with no other thread woken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "MqttServer.h"

namespace ravonel::panel {

class QtLoop : public mqtt::Reactor {
  public:
    // Queued into the application's event loop (QueueOnUiThread).
    void post(std::function<void()> work) override;
    std::unique_ptr<Watch> watch(int fd, std::function<void(bool writable)> ready) override;
    std::unique_ptr<Watch> every(std::chrono::milliseconds period,
                                 std::function<void()> due) override;
};

}  // namespace ravonel::panel

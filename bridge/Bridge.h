// The headless host of many controls: one Ravonel control per configured machine, each on
// a recording surface, with the components its own Ravonel.ini chooses, all driven by one
// event loop on the thread that calls run().
//
// The control module has one outside world for all its instances (BindOutside). The
// bridge binds a world that routes every call to the machine whose control is running at
// that moment (the innermost one when calls nest through a yield): its program folder,
// its data server objects, its PLC connection. Its yield runs the work the adapters have
// queued (change notifications), each in the context of its own machine.
//
// Machines whose broker settings are equal in every key share one broker connection (one
// ClientId per broker setting; the same ClientId with other settings is a configuration
// error); each machine has its own Modbus connection per channel. A machine whose server
// or PLC does not answer holds the loop for its time-outs, as it would hold a panel's
// user-interface thread: keep ConnectTimeout and ResponseTimeout short. Machines on one
// broker connection lose and regain the broker together.
//
// One bridge per process.
#pragma once

#include <chrono>
#include <memory>

#include "Config.h"
#include "Metrics.h"
#include "Service.h"

namespace ravonel::lang {
class TextStore;
}

namespace ravonel::bridge {

class Bridge {
  public:
    // Reads and checks every machine's components (a tag file included); connects
    // nothing and starts no control. Raises ConfigError. `texts` may be null; it, `log`
    // and `notifier` must outlive the bridge.
    Bridge(const BridgeConfig& config, const lang::TextStore* texts, Log& log, Notifier& notifier,
           std::chrono::milliseconds tick = std::chrono::milliseconds(1000));
    // Ends every control still running, as run() does at its end.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts the controls, spread over the first tick, tells the service manager that the
    // bridge is ready once every control has run its Init, and runs until stop(); then
    // ends every control as its host's destruction does (state code 0 to every PLC).
    void run();
    // Ends run(); safe from any thread.
    void stop();

    // What the HTTP endpoint serves.
    const SnapshotBox& snapshots() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravonel::bridge

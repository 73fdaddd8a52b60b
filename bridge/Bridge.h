// The headless host of many controls: one Ravonel control per configured machine, each on
// a recording surface, with the components its own Ravonel.ini chooses, driven by control
// loops on threads of their own.
//
// The machines are spread over at most [Bridge] Threads loops (Placement.h): machines
// whose broker settings share a ClientId share one broker connection, which one loop
// drives, so they run on one loop; the connection groups go to the loops largest first,
// each to the loop with the fewest machines so far, and a machine with a connection of
// its own is a group of one, so such machines are spread evenly. Only loops that get a
// machine run. Each loop is an event loop (poll) that is the reactor of its machines'
// broker connections, so no machine waits behind another loop's; a machine whose server
// or PLC does not answer holds its own loop for its time-outs, as it would hold a panel's
// user-interface thread: keep ConnectTimeout and ResponseTimeout short. Each loop starts
// its machines spread over the first tick, then ticks them in one pass per tick, with the
// simulated machines' own life and the reports' summaries (the loops' passes spread over
// the tick); it sleeps until the next thing to do.
//
// The control module has one outside world per thread (ThreadModule): each loop binds
// the same routed world for its thread, which routes every call to the machine whose
// control runs at that moment on that thread (the innermost one when calls nest through
// a yield): its program folder, its data server objects, its PLC connection. Its yield
// runs the work its loop has queued (change notifications), each in the context of its
// own machine. Each control's calls all come from its loop's thread.
//
// Machines whose broker settings are equal in every key share one broker connection (one
// ClientId per broker setting; the same ClientId with other settings is a configuration
// error); each machine has its own Modbus connection per channel. Machines on one broker
// connection lose and regain the broker together.
//
// The metrics, the health and the service manager's status are one view over all
// machines: each loop publishes its own machines' share of the snapshot (SnapshotBox),
// which the HTTP threads take merged, and counts its healthy machines for the status line
// "K of N machines healthy"; readiness is told once every loop has started its machines,
// the watchdog is fed while every loop goes round.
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
    // Ends every loop still running, as run() does at its end.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts the loops and their controls, each loop's spread over the first tick, tells
    // the service manager that the bridge is ready once every control has run its Init,
    // and runs until stop(); then ends every control as its host's destruction does (state
    // code 0 to every PLC), each loop its own in order, and returns once every loop has
    // ended. Raises std::runtime_error when a loop failed, after every loop has ended.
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

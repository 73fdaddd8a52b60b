// The scenario runner's state: the controls on the simulated machine, the virtual clock and
// the host's queued events. The commands of the scenario language (Commands.cpp) act on it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Machine.h"
#include "Scenario.h"
#include "SimHost.h"
#include "SimSurface.h"
#include "SimSystem.h"
#include "Trace.h"
#include "control/Ravonel.h"

namespace ravonel::sim {

// One control of the scenario and its surface.
struct SimControl {
    std::string name;
    std::unique_ptr<SimSurface> surface;
    std::unique_ptr<Ravonel> control;
    bool doomed = false;  // destroyed by the host, deletion deferred while busy
};

class Runner {
  public:
    explicit Runner(const RunOptions& o);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    int run(const Scenario& scenario);

    // Runs one checked command.
    void exec(const Command& cmd);

    SimControl* find(const std::string& name);
    void create(const std::string& name);
    // The control a command addresses, or null (with a warning) when it is gone.
    SimControl* target(const Command& cmd);
    // Calls into a control, then carries out the destructions that waited for it.
    template <class F>
    void enter(SimControl& c, int line, F f) {
        {
            Trace::Scope scope(trace, c.name);
            guarded(line, [&] {
                if (c.control) f(*c.control);
            });
        }
        reap();
    }
    void destroy(SimControl& c);
    void reap();
    // Runs the host's timers once for every control, one virtual second later.
    void tick(int line);
    void queue(const Command& cmd) { queue_.push_back(&cmd); }
    void warn(int line, const std::string& what);
    void showFile(const std::string& head, const std::string& path);
    std::string iniFile() const { return options.dir + "/Ravonel.ini"; }

    const RunOptions& options;
    Trace trace;
    Machine machine;
    SimSystem system;
    SimHost host;

  private:
    template <class F>
    void guarded(int line, F f) {
        try {
            f();
        } catch (const std::exception& e) {
            warn(line, std::string("the control raised: ") + e.what());
        } catch (...) {
            warn(line, "the control raised an unknown failure");
        }
    }
    void countControls() { trace.setControlCount(controls_.size()); }
    void deliverQueued();

    std::deque<std::unique_ptr<SimControl>> controls_;
    std::deque<const Command*> queue_;
    long ticks_ = 0;
    bool reaping_ = false;
};

}  // namespace ravonel::sim

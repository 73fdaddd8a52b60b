// Runs a checked scenario: controls on the simulated machine, a virtual clock, the host's
// queued events delivered at each yield.
#include "Runner.h"

#include <sys/stat.h>

#include <exception>
#include <fstream>

#include "Commands.h"
#include "outside/Outside.h"

namespace ravonel::sim {

namespace {

// An empty path, a missing file, anything but a regular file and a file that cannot be opened all
// give exists=false with no lines. The type test comes before opening because opening a pipe could
// block. An empty regular file gives exists=true and no lines.
std::vector<std::string> FileLines(const std::string& path, bool& exists) {
    std::vector<std::string> lines;
    struct stat st;
    exists = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!exists) return lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        exists = false;
        return lines;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode keeps the '\r' of a CRLF ending, so it is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

Runner::Runner(const RunOptions& o)
    : options(o), trace(o.out), machine(trace), system(trace, o.dir) {
    host.onYield = [this] { deliverQueued(); };
    BindOutside(Outside{&machine, &host, &system});
}

Runner::~Runner() {
    // The host closes: its controls go without further lines.
    trace.setMuted(true);
    while (!controls_.empty()) {
        auto& c = controls_.front();
        try {
            // The control goes while its entry, its surface and the outside binding still exist,
            // since its destructor may use them.
            c->control.reset();
        } catch (...) {
        }
        controls_.pop_front();
    }
    BindOutside(Outside{});
}

int Runner::run(const Scenario& scenario) {
    trace.plain("dir " + options.dir);
    create("1");
    for (const auto& cmd : scenario.commands) exec(cmd);
    return 0;
}

void Runner::exec(const Command& cmd) {
    FindCommand(cmd.words[0])->run(*this, cmd);
}

SimControl* Runner::find(const std::string& name) {
    for (auto& c : controls_) {
        if (c->name == name) return c.get();
    }
    return nullptr;
}

// The entry is listed and counted before the constructor runs, so that lines and yields during
// construction already see the control. If construction throws, the entry stays with a null
// control, which enter and tick skip.
void Runner::create(const std::string& name) {
    auto c = std::make_unique<SimControl>();
    c->name = name;
    c->surface = std::make_unique<SimSurface>(trace, options.texts);
    SimControl* raw = c.get();
    controls_.push_back(std::move(c));
    countControls();
    Trace::Scope scope(trace, name);
    guarded(0, [&] { raw->control = std::make_unique<Ravonel>(raw->surface->surface()); });
}

SimControl* Runner::target(const Command& cmd) {
    SimControl* c = find(cmd.control);
    if (!c || c->doomed) {
        warn(cmd.line,
             "control " + cmd.control + " no longer exists; " + cmd.words[0] + " skipped");
        return nullptr;
    }
    return c;
}

void Runner::destroy(SimControl& c) {
    // Marked first, so that target refuses the control even while its deletion waits for a running
    // call to return.
    c.doomed = true;
    if (c.control && c.control->busy()) return;  // deferred until it has returned
    reap();
}

void Runner::reap() {
    // Deleting a control can yield, and a queued command may then come back here; a nested pass
    // would erase under the outer loop's iterator.
    if (reaping_) return;
    reaping_ = true;
    for (auto it = controls_.begin(); it != controls_.end();) {
        SimControl& c = **it;
        if (c.doomed && !(c.control && c.control->busy())) {
            {
                Trace::Scope scope(trace, c.name);
                guarded(0, [&] { c.control.reset(); });
            }
            it = controls_.erase(it);
            // Counted only after the deletion, so that lines from the destructor still carry the
            // name prefix.
            countControls();
        } else {
            ++it;
        }
    }
    reaping_ = false;
}

void Runner::tick(int line) {
    trace.plain("tick " + std::to_string(++ticks_));
    system.advance(1);
    // Names are copied because a timer call can create or destroy controls. Each is looked up
    // again: if "1" destroys "2" during its call, "2" is skipped, and a control created under a
    // new name waits for the next tick.
    std::vector<std::string> names;
    for (auto& c : controls_) names.push_back(c->name);
    for (const auto& name : names) {
        SimControl* c = find(name);
        if (c && !c->doomed && c->control && c->surface->timerEnabled()) {
            enter(*c, line, [](Ravonel& r) { r.Timer_Timer(); });
        }
    }
}

void Runner::deliverQueued() {
    // Swapping first leaves commands queued during delivery for the next yield. The queue holds
    // addresses, so the scenario must outlive the run.
    std::deque<const Command*> now;
    now.swap(queue_);
    for (const Command* cmd : now) exec(*cmd);
}

void Runner::warn(int line, const std::string& what) {
    if (options.warn) options.warn("line " + std::to_string(line) + ": " + what);
}

void Runner::showFile(const std::string& head, const std::string& path) {
    bool exists = false;
    const auto lines = FileLines(path, exists);
    if (!exists) {
        trace.plain(head + "(no file)");
        return;
    }
    for (const auto& l : lines) trace.plain(head + l);
}

int RunScenario(const Scenario& scenario, const RunOptions& options) {
    Runner runner(options);
    return runner.run(scenario);
}

}  // namespace ravonel::sim

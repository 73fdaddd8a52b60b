// Where the simulated machine and the scenario runner put their lines. Every call a
// control makes to the outside world becomes one line; while more than one control
// exists, the lines a control causes begin with "[NAME] ", NAME being the control that
// is running at that moment (the innermost one when calls nest through a yield).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ravonel::sim {

class Trace {
  public:
    using Sink = std::function<void(const std::string& line)>;

    // Lines go to `sink`; without one they are dropped.
    explicit Trace(Sink sink = {}) : sink_(std::move(sink)) {}

    void setSink(Sink sink) { sink_ = std::move(sink); }
    // A muted trace drops every line (the runner mutes it after the last command).
    void setMuted(bool muted) { muted_ = muted; }

    // A line caused by the control now running.
    void line(const std::string& text);
    // A line of the runner's own; never prefixed.
    void plain(const std::string& text);

    // How many controls exist; the prefix appears while there are more than one.
    void setControlCount(std::size_t count) { controls_ = count; }

    // The control now running, "" outside every control.
    const std::string& current() const;

    // Marks a call into the control NAME for its duration.
    class Scope {
      public:
        Scope(Trace& trace, const std::string& name) : trace_(trace) {
            trace_.running_.push_back(name);
        }
        ~Scope() { trace_.running_.pop_back(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Trace& trace_;
    };

  private:
    Sink sink_;
    bool muted_ = false;
    std::size_t controls_ = 1;
    std::vector<std::string> running_;
};

}  // namespace ravonel::sim

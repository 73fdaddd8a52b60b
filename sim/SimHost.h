// The simulator's host: a yield runs what the host has queued for that moment.
#pragma once

#include <functional>

#include "outside/Host.h"

namespace ravonel::sim {

class SimHost : public Host {
  public:
    // Runs at every yield (the scenario runner delivers its queued events here).
    std::function<void()> onYield;
    void yield() override {
        ++yields_;
        if (onYield) onYield();
    }
    long yields() const { return yields_; }

  private:
    long yields_ = 0;
};

}  // namespace ravonel::sim

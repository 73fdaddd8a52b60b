// One control on the simulated surface and host whose data server and PLC are what the
// INI file in its program folder chooses; the test's queue is the host's loop that drives
// the broker connection, and the host's yields pump it. For tests and benchmarks over the
// real protocols.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Broker.h"
#include "Choice.h"
#include "Machine.h"
#include "SimHost.h"
#include "SimSurface.h"
#include "Trace.h"
#include "control/Ravonel.h"
#include "outside/Outside.h"
#include "outside/PosixSystem.h"

namespace ravonel::testing {

// The POSIX services with the program file in a folder of the test's own.
class FolderSystem : public PosixSystem {
  public:
    explicit FolderSystem(std::string folder) : folder_(std::move(folder)) {}
    std::string ProgramFolder() override { return folder_; }
    std::string ProgramBaseName() override { return "Ravonel"; }
    void MessageBox(const std::string& text) override { boxes.push_back(text); }
    std::vector<std::string> boxes;

  private:
    std::string folder_;
};

class ChosenControl {
  public:
    // Binds the chosen components as the module's outside world, creates the control and
    // runs Init for M1, number 1 (which runs its first tick).
    ChosenControl(const std::string& folder, sim::Trace& trace, mqtt::testing::PumpQueue& queue)
        : system_(folder),
          hostParts_(trace),
          chosen_(system_, folder + "/Ravonel.ini", hostParts_, queue, nullptr, &queue),
          surface_(trace, nullptr) {
        host_.onYield = [&queue] { queue.pump(); };
        BindOutside(Outside{&chosen_, &host_, &system_});
        control_ = std::make_unique<Ravonel>(surface_.surface());
        std::int16_t number = 1, current = 1;
        std::string designation = "M1";
        control_->Init(number, current, designation, true);
    }

    ~ChosenControl() {
        control_.reset();
        BindOutside(Outside{});
    }

    ChosenControl(const ChosenControl&) = delete;
    ChosenControl& operator=(const ChosenControl&) = delete;

    Ravonel& control() { return *control_; }
    sim::SimSurface& surface() { return surface_; }
    FolderSystem& system() { return system_; }

  private:
    FolderSystem system_;
    sim::Machine hostParts_;
    choice::ChosenComponents chosen_;
    sim::SimHost host_;
    sim::SimSurface surface_;
    std::unique_ptr<Ravonel> control_;
};

}  // namespace ravonel::testing

// The panel's operating-system services: the POSIX services with the panel's program
// folder, which holds the control's INI file and its default log folder, and message
// boxes on the screen.
#pragma once

#include <string>

#include "outside/PosixSystem.h"

namespace ravonel::panel {

class PanelSystem : public PosixSystem {
  public:
    // The control's program file counts as FOLDER/Ravonel: its INI is FOLDER/Ravonel.ini.
    // With `onScreen` false a message box goes to standard error instead.
    PanelSystem(std::string folder, bool onScreen)
        : folder_(std::move(folder)), onScreen_(onScreen) {}

    std::string ProgramFolder() override { return folder_; }
    std::string ProgramBaseName() override { return "Ravonel"; }
    void MessageBox(const std::string& text) override;

  private:
    std::string folder_;
    bool onScreen_;
};

}  // namespace ravonel::panel

// How each side of the machine stands, at a glance beside the control (outside its
// designed surface): a lamp for the data server and one for the PLC. Green: the side
// answers; red: it has been failing since the time shown, its last error the lamp's
// tooltip; grey: the side is the simulated machine's (or has not been called yet).
//
// And the components' own reports (a connection lost and back, a refused login, a
// malformed payload), which take the control's path into the message list and the
// headless report lines.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "Link.h"

class QLabel;

namespace ravonel::panel {

class LanguageService;
class PanelErrorMessage;

// What a lamp shows for a side's link status.
enum class LampColour { Grey, Green, Red };
struct LampState {
    LampColour colour = LampColour::Grey;
    QString text;     // the words beside the lamp
    QString tooltip;  // the last error, or what the colour means
};
LampState LampFor(const adapters::LinkStatus& link, const LanguageService& languages);

class LinkLamps : public QWidget {
    Q_OBJECT
  public:
    using Read = std::function<adapters::LinkStatus()>;

    // Both sides simulated until watch() is given readers.
    explicit LinkLamps(LanguageService& languages, QWidget* parent = nullptr);
    // Reads both sides with these readers from now on: now, and at each refresh(). The
    // lamps keep no clock of their own: the panel refreshes them once a second, after the
    // control thread's pass of that second, so that a failure that pass met shows in the
    // same wake-up. The readers are called on the window's thread and must be safe there
    // (ChosenComponents::serverLink and plcLink are).
    void watch(Read server, Read plc);
    // Reads both sides now and shows them; a lamp's widgets are touched only where what
    // they show changed.
    void refresh();

    const LampState& server() const { return shownServer_; }
    const LampState& plc() const { return shownPlc_; }

  signals:
    // A lamp's words changed.
    void changed();

  private:
    struct Lamp {
        QLabel* dot;
        QLabel* name;
        QLabel* state;
        // A side that answered and now does not, while its record names no failure (its
        // component keeps no failure times): the time the lamps first saw it down.
        bool seenUp = false;
        double seenDownAt = 0;
    };
    static adapters::LinkStatus Observed(Lamp& lamp, adapters::LinkStatus link);
    Lamp make(const char* objectName);
    void show(Lamp& lamp, const char* nameKey, const LampState& state, LampState& shown);

    LanguageService& languages_;
    Read server_, plc_;
    Lamp serverLamp_{}, plcLamp_{};
    LampState shownServer_, shownPlc_;
};

// The components' reports into the panel's error-message service, as coming from the
// panel's control (its instance key). Called on the control thread.
class PanelComponentReports : public adapters::ComponentReports {
  public:
    PanelComponentReports(std::shared_ptr<PanelErrorMessage> service, std::string instanceKey)
        : service_(std::move(service)), instanceKey_(std::move(instanceKey)) {}
    void report(std::int32_t number, const std::string& description, const std::string& source,
                const std::string& procedure) override;

  private:
    std::shared_ptr<PanelErrorMessage> service_;
    std::string instanceKey_;
};

}  // namespace ravonel::panel

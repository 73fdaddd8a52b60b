// RavonelWidget: the control's surface on Qt widgets, at its designed size and positions,
// owning one Ravonel control for its whole life. It delivers the surface's events to the
// control's handlers: the timer's tick, the clicks on the three buttons and the language
// change of its selector. Nothing raised inside the control reaches Qt.
//
// The module's outside world (BindOutside) must be bound before the widget is created
// and stay bound until it is gone.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Language.h"

namespace ravonel {
class Ravonel;
}

namespace ravonel::panel {

class IndexLabel;
class ColourButton;
class ShapeWidget;

// One child control of the design: its name and its rectangle in twips.
struct ChildDesign {
    const char* name;
    int left, top, width, height;
};

class RavonelWidget : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kDesignWidth = 11235;  // twips
    static constexpr int kDesignHeight = 1140;
    static constexpr std::int32_t kBackColour = 0xC0C0C0;
    static constexpr int kTickMs = 1000;

    // The child controls that have a place on the surface, in their design order.
    static const std::vector<ChildDesign>& Design();

    // `tickMs` replaces the timer's designed interval of one second (for fast runs).
    explicit RavonelWidget(LanguageService& languages, QWidget* parent = nullptr,
                           int tickMs = kTickMs);
    ~RavonelWidget() override;

    // The host's calls of the control's public members.
    void Init(std::int16_t Nummer, std::int16_t AktuelleMaschine,
              const std::string& MaschinenBezeichnung);
    void Terminate();
    std::int32_t AbsoluteHoehe();

    Ravonel& control();

    // What the surface shows at this moment.
    std::string heading() const;
    std::string commLine() const;
    std::string errorLine() const;
    std::int32_t indicatorColour() const;
    bool timerEnabled() const;

    QSize sizeHint() const override;

  signals:
    // The heading, a text line or the indicator changed.
    void surfaceChanged();

  private:
    struct Parts;
    template <class F>
    void deliver(const char* event, F&& call) noexcept;

    std::unique_ptr<Parts> parts_;
    IndexLabel* heading_ = nullptr;
    IndexLabel* komm_ = nullptr;
    IndexLabel* fehler_ = nullptr;
    ShapeWidget* shape_ = nullptr;
};

}  // namespace ravonel::panel

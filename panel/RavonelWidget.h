// RavonelWidget: the control's surface on Qt widgets, at its designed size and positions,
// and the one Ravonel control behind it for the widget's whole life.
//
// Threads: the control, its tick timer and its components live on the control thread
// (ControlThread.h); the widget lives on the window's thread. The control writes its
// surface into a surface model (outside/SurfaceModel.h) and the widget shows each state
// of the model the control wrote, in order, soon after it was written. The operator's clicks, the
// language change and the host's calls of the public members below are delivered to the control
// thread in the order given and return at once; nothing the control does can block the window.
// Nothing raised inside the control reaches Qt.
//
// The module's outside world (BindOutside) must be bound before the widget is created
// and stay bound until ControlThread::finish (or DeferredDestruction::sweep) has run
// after the widget is gone. Everything bound is used on the control thread.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Language.h"
#include "outside/SurfaceModel.h"
#include "outside/Tick.h"

namespace ravonel {
class Ravonel;
}

namespace ravonel::panel {

class IndexLabel;
class ColourButton;
class ShapeWidget;
struct WidgetSide;
struct WidgetMailbox;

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

    // The host's calls of the control's public members, delivered to the control thread.
    void Init(std::int16_t Nummer, std::int16_t AktuelleMaschine,
              const std::string& MaschinenBezeichnung);
    void Terminate();
    // Delivered like the others; answers the control's answer to the last such call it
    // has taken (0 before the first): the height is the control's from its Init on.
    std::int32_t AbsoluteHoehe();

    // The control itself, for use on the control thread only. Raises "object not set"
    // (91) before the control thread has made it and after it is gone.
    Ravonel& control();
    // Runs `work` with the control on the control thread, after every call given before.
    void withControl(std::function<void(Ravonel&)> work);

    // What the surface shows at this moment (the window's thread).
    std::string heading() const;
    std::string commLine() const;
    std::string errorLine() const;
    std::int32_t indicatorColour() const;
    bool timerEnabled() const;
    // The model as the widget showed it last, and the model the control writes.
    const SurfaceModel& shown() const { return shown_; }
    SharedSurface& model() { return *model_; }
    // Shows what the model holds now; each change the control writes is shown by itself,
    // in order, with the model as that change left it.
    void showModel();
    void showModel(const SurfaceModel& model);

    // Called on the control thread after each delivery to the control (its handler's
    // name, "Timer_Timer" for a tick), with the model as the control left it. For tests
    // and diagnostics; set before Init.
    using Delivered = std::function<void(const std::string& event, const SurfaceModel& after)>;
    void setDeliveryObserver(Delivered observer);
    // Marks each tick of the control on `marks` (outside/Tick.h) on the control thread, for
    // components that read a tick's variables together; null: no marks. Set before Init;
    // `marks` must outlive the control.
    void setTickMarks(TickMarks* marks);

    QSize sizeHint() const override;

  signals:
    // The heading, a text line or the indicator changed.
    void surfaceChanged();

  private:
    void toControl(const char* event, std::function<void(Ravonel&)> call);

    std::shared_ptr<SharedSurface> model_;
    std::shared_ptr<WidgetSide> side_;
    std::shared_ptr<WidgetMailbox> mailbox_;
    SurfaceModel shown_;
    IndexLabel* heading_ = nullptr;
    IndexLabel* kommCaption_ = nullptr;
    IndexLabel* komm_ = nullptr;
    IndexLabel* fehlerCaption_ = nullptr;
    IndexLabel* fehler_ = nullptr;
    ShapeWidget* shape_ = nullptr;
    ColourButton* reset_ = nullptr;
    ColourButton* logFile_ = nullptr;
    ColourButton* level_ = nullptr;
};

}  // namespace ravonel::panel

// The control's other surface elements on Qt widgets: buttons, the indicator shape, the
// tick timer and the control's own frame. Each adapter reaches its widget through a
// guarded pointer, so an element that is gone raises "object not set" (91) instead of
// touching freed memory. Colours are 32-bit values with red in the low byte.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "outside/Surface.h"

namespace ravonel::panel {

// A colour value (red in the low byte) as Qt's colour, and back.
QColor ToQColor(std::int32_t colour);
std::int32_t FromQColor(const QColor& colour);

// A push button whose back colour is a colour value.
class ColourButton : public QPushButton {
    Q_OBJECT
  public:
    explicit ColourButton(const QString& caption, QWidget* parent = nullptr);
    std::int32_t backColour() const { return back_; }
    void setBackColour(std::int32_t colour);

  signals:
    void shownChanged();

  private:
    std::int32_t back_ = 0xC0C0C0;
    bool styled_ = false;  // its style sheet is set
};

// The indicator: a rectangle filled with its fill colour inside a thin black frame.
class ShapeWidget : public QWidget {
    Q_OBJECT
  public:
    explicit ShapeWidget(QWidget* parent = nullptr);
    std::int32_t fillColour() const { return fill_; }
    void setFillColour(std::int32_t colour);

  signals:
    void shownChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::int32_t fill_ = 0x000000;
};

class ButtonAdapter : public Button {
  public:
    explicit ButtonAdapter(ColourButton* button) : button_(button) {}
    void setEnabled(bool on) override;
    bool enabled() override;
    void setCaption(const std::string& caption) override;
    std::string caption() override;
    void setBackColor(std::int32_t colour) override;
    std::int32_t backColor() override;

  private:
    ColourButton& button();
    QPointer<ColourButton> button_;
};

class ShapeAdapter : public Shape {
  public:
    explicit ShapeAdapter(ShapeWidget* shape) : shape_(shape) {}
    void setFillColor(std::int32_t colour) override;
    std::int32_t fillColor() override;

  private:
    QPointer<ShapeWidget> shape_;
};

// The tick timer. It owns its QTimer, so it outlives the widgets of the surface; enabling
// an enabled timer keeps its running interval, as a timer control does.
class TimerAdapter : public Timer {
  public:
    explicit TimerAdapter(int intervalMs);
    QTimer& timer() { return *timer_; }
    void setEnabled(bool on) override;
    bool enabled() override;

  private:
    std::unique_ptr<QTimer> timer_;
};

// The control's own window; its height in twips, the layout unit of the host.
class FrameAdapter : public Frame {
  public:
    explicit FrameAdapter(QWidget* widget) : widget_(widget) {}
    float height() override;

  private:
    QPointer<QWidget> widget_;
};

}  // namespace ravonel::panel

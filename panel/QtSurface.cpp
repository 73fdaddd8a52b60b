/*
 * Shows colour values on Qt widgets and lets the control work those widgets through adapters. A
 * setter on a widget compares with the stored value first, so writing the same colour again causes
 * no restyling, repaint or signal. The button and shape adapters keep no state of their own: they
 * pass each call to the widget, whose guarded pointer is checked every time. The timer adapter
 * instead owns its timer.
 */
#include "QtSurface.h"

#include <QPainter>

#include "Twips.h"
#include "outside/Error.h"

namespace ravonel::panel {

QColor ToQColor(std::int32_t colour) {
    // For example, 0x00C0FF gives red 255, green 192 and blue 0.
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

std::int32_t FromQColor(const QColor& colour) {
    // Alpha is dropped and the high byte is left zero, so a value with a high byte set does not
    // survive the round trip.
    return colour.red() | (colour.green() << 8) | (colour.blue() << 16);
}

ColourButton::ColourButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
    // The colour equals the stored default, but no style is set yet, so this applies the sheet
    // without emitting a signal.
    setBackColour(back_);
}

void ColourButton::setBackColour(std::int32_t colour) {
    const bool changed = colour != back_;
    back_ = colour;
    // A style sheet is parsed and the button polished again whenever it is set: only a
    // new colour sets it.
    if (!changed && styled_) return;
    styled_ = true;
    // Only the red, green and blue bytes make the colour; a value with a high byte set
    // still shows as its low three bytes.
    const QColor c = ToQColor(colour);
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid #404040;"
                                 " padding: 0px; }"
                                 "QPushButton:pressed { border: 2px inset #404040; }"
                                 "QPushButton:disabled { color: #808080; }")
                      .arg(c.name()));
    if (changed) emit shownChanged();
}

ShapeWidget::ShapeWidget(QWidget* parent) : QWidget(parent) {}

void ShapeWidget::setFillColour(std::int32_t colour) {
    if (colour == fill_) return;
    fill_ = colour;
    update();
    emit shownChanged();
}

void ShapeWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ToQColor(fill_));
    painter.setPen(Qt::black);
    // A one-pixel outline reaches one pixel beyond the given width and height; for an 18 by 18
    // widget, 17 by 17 keeps the right and bottom edges inside.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ColourButton& ButtonAdapter::button() {
    return Need(button_.data());
}

void ButtonAdapter::setEnabled(bool on) {
    button().setEnabled(on);
}

bool ButtonAdapter::enabled() {
    return button().isEnabled();
}

void ButtonAdapter::setCaption(const std::string& caption) {
    button().setText(QString::fromStdString(caption));
}

std::string ButtonAdapter::caption() {
    return button().text().toStdString();
}

void ButtonAdapter::setBackColor(std::int32_t colour) {
    button().setBackColour(colour);
}

std::int32_t ButtonAdapter::backColor() {
    return button().backColour();
}

void ShapeAdapter::setFillColor(std::int32_t colour) {
    Need(shape_.data()).setFillColour(colour);
}

std::int32_t ShapeAdapter::fillColor() {
    return Need(shape_.data()).fillColour();
}

TimerAdapter::TimerAdapter(int intervalMs) : timer_(std::make_unique<QTimer>()) {
    timer_->setInterval(intervalMs);
    timer_->setSingleShot(false);
}

void TimerAdapter::setEnabled(bool on) {
    // Starting a running timer begins its interval anew: enabled again 700 ms into 1000, it would
    // tick at 1700, and frequent enabling could hold off the tick forever.
    if (!on)
        timer_->stop();
    else if (!timer_->isActive())
        timer_->start();
}

bool TimerAdapter::enabled() {
    return timer_->isActive();
}

float FrameAdapter::height() {
    return static_cast<float>(Need(widget_.data()).height() * kTwipsPerPixel);
}

}  // namespace ravonel::panel

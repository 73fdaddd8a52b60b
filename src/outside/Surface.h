// The control's surface elements as its code reaches them. Every property access may
// fail by raising an Error. Colours are 32-bit values with red in the low byte.
#pragma once

#include <cstdint>
#include <string>

#include "outside/Variant.h"

namespace ravonel {

class Timer {
public:
    virtual ~Timer() = default;
    virtual void setEnabled(bool on) = 0;
    virtual bool enabled() = 0;
};

class Button {
public:
    virtual ~Button() = default;
    virtual void setEnabled(bool on) = 0;
    virtual bool enabled() = 0;
    virtual void setCaption(const std::string& caption) = 0;
    virtual std::string caption() = 0;
    virtual void setBackColor(std::int32_t colour) = 0;
    virtual std::int32_t backColor() = 0;
};

class Shape {
public:
    virtual ~Shape() = default;
    virtual void setFillColor(std::int32_t colour) = 0;
    virtual std::int32_t fillColor() = 0;
};

// A language label: shows a given string ("TextOff"); its text member (dispatch id 28)
// is what the heading is set through.
class LanguageLabel {
public:
    virtual ~LanguageLabel() = default;
    virtual std::string textOff() = 0;
    virtual void setTextOff(const std::string& text) = 0;
    virtual void setText(const std::string& text) = 0;
};

// The language selector: a key in, its text in the current language out.
class LanguageSelector {
public:
    virtual ~LanguageSelector() = default;
    virtual std::string GetText(const std::string& key) = 0;  // "GetText", by name
    virtual Variant Text(const std::string& key) = 0;          // dispatch id 34
    virtual Variant Language() = 0;                            // dispatch id 32
};

// The control's own window: its height in the host's layout unit.
class Frame {
public:
    virtual ~Frame() = default;
    virtual float height() = 0;
};

// The child elements of one control, as its surface provides them. An element the
// surface lacks is null; using it raises "object not set" (91).
struct Surface {
    Frame* frame = nullptr;
    LanguageLabel* Überschrift = nullptr;
    Button* CommandReset = nullptr;
    Shape* ShapeKomm = nullptr;
    LanguageLabel* KommBeschriftung = nullptr;
    LanguageLabel* KommText = nullptr;
    LanguageLabel* FehlerBeschriftung = nullptr;
    LanguageLabel* FehlerText = nullptr;
    Button* CommandLogFile = nullptr;
    Button* CommandLevel = nullptr;
    Timer* timer = nullptr;
    LanguageSelector* VWLanguage = nullptr;
};

}  // namespace ravonel

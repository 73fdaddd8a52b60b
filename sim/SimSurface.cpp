#include "SimSurface.h"

#include <cstdio>

#include "ValueText.h"

namespace ravonel::sim {

namespace {

class SimTimer : public Timer {
  public:
    void setEnabled(bool on) override { on_ = on; }
    bool enabled() override { return on_; }
    bool on() const { return on_; }

  private:
    bool on_ = false;
};

class SimButton : public Button {
  public:
    SimButton(Trace& t, std::string name, std::string caption, bool enabled)
        : trace_(t), name_(std::move(name)), caption_(std::move(caption)), enabled_(enabled) {}
    void setEnabled(bool on) override {
        enabled_ = on;
        trace_.line("surface " + name_ + " enabled=" + (on ? "true" : "false"));
    }
    bool enabled() override { return enabled_; }
    void setCaption(const std::string& caption) override {
        caption_ = caption;
        trace_.line("surface " + name_ + " caption=" + Quoted(caption));
    }
    std::string caption() override { return caption_; }
    void setBackColor(std::int32_t colour) override {
        back_ = colour;
        trace_.line("surface " + name_ + " backcolor=" + ColourText(colour));
    }
    std::int32_t backColor() override { return back_; }

    bool isEnabled() const { return enabled_; }
    const std::string& shownCaption() const { return caption_; }
    std::int32_t shownBack() const { return back_; }

  private:
    Trace& trace_;
    std::string name_;
    std::string caption_;
    bool enabled_;
    std::int32_t back_ = 0xC0C0C0;
};

class SimShape : public Shape {
  public:
    explicit SimShape(Trace& t) : trace_(t) {}
    void setFillColor(std::int32_t colour) override {
        fill_ = colour;
        trace_.line("surface indicator " + ColourText(colour));
    }
    std::int32_t fillColor() override { return fill_; }
    std::int32_t shown() const { return fill_; }

  private:
    Trace& trace_;
    std::int32_t fill_ = 0xFFFFFF;
};

class SimLabel : public LanguageLabel {
  public:
    SimLabel(Trace& t, std::string name, std::string text = "")
        : trace_(t), name_(std::move(name)), text_(std::move(text)) {}
    std::string textOff() override { return text_; }
    void setTextOff(const std::string& text) override { write(text); }
    void setText(const std::string& text) override { write(text); }
    const std::string& shown() const { return text_; }

  private:
    void write(const std::string& text) {
        text_ = text;
        trace_.line("surface " + name_ + " " + Quoted(text));
    }
    Trace& trace_;
    std::string name_;
    std::string text_;
};

class SimSelector : public LanguageSelector {
  public:
    SimSelector(Trace& t, const lang::TextStore* texts) : trace_(t), texts_(texts) {}
    std::string GetText(const std::string& key) override {
        const std::string text = lookup(key);
        trace_.line("lang GetText " + Quoted(key) + " -> " + Quoted(text));
        return text;
    }
    Variant Text(const std::string& key) override {
        const std::string text = lookup(key);
        trace_.line("lang Text " + Quoted(key) + " -> " + Quoted(text));
        return Variant::Str(text);
    }
    Variant Language() override {
        trace_.line("lang Language -> " + std::to_string(language_));
        return Variant::I4(language_);
    }
    std::int32_t language_ = 1033;

  private:
    std::string lookup(const std::string& key) const {
        if (texts_) {
            if (auto text = texts_->find(language_, key)) return *text;
        }
        return std::to_string(language_) + "|" + key;
    }
    Trace& trace_;
    const lang::TextStore* texts_;
};

class SimFrame : public Frame {
  public:
    float height() override { return height_; }
    float height_ = 1140.0f;
};

}  // namespace

struct SimSurface::Parts {
    Parts(Trace& t, const lang::TextStore* texts)
        : heading(t, "heading"),
          reset(t, "reset", "Reset", false),
          indicator(t),
          commCaption(t, "commcaption", "@Omniquay.System.1"),
          comm(t, "comm"),
          errorCaption(t, "errorcaption", "@Omniquay.System.2"),
          error(t, "error"),
          logfile(t, "logfile", "Log file", true),
          level(t, "level", "Command2", true),
          selector(t, texts) {}
    SimLabel heading;
    SimButton reset;
    SimShape indicator;
    SimLabel commCaption;
    SimLabel comm;
    SimLabel errorCaption;
    SimLabel error;
    SimButton logfile;
    SimButton level;
    SimTimer timer;
    SimSelector selector;
    SimFrame frame;
};

SimSurface::SimSurface(Trace& trace, const lang::TextStore* texts)
    : parts_(std::make_unique<Parts>(trace, texts)) {}
SimSurface::~SimSurface() = default;

Surface SimSurface::surface() {
    Surface s;
    s.frame = &parts_->frame;
    s.Überschrift = &parts_->heading;
    s.CommandReset = &parts_->reset;
    s.ShapeKomm = &parts_->indicator;
    s.KommBeschriftung = &parts_->commCaption;
    s.KommText = &parts_->comm;
    s.FehlerBeschriftung = &parts_->errorCaption;
    s.FehlerText = &parts_->error;
    s.CommandLogFile = &parts_->logfile;
    s.CommandLevel = &parts_->level;
    s.timer = &parts_->timer;
    s.VWLanguage = &parts_->selector;
    return s;
}

std::string SimSurface::heading() const {
    return parts_->heading.shown();
}
std::string SimSurface::comm() const {
    return parts_->comm.shown();
}
std::string SimSurface::error() const {
    return parts_->error.shown();
}
std::int32_t SimSurface::indicator() const {
    return parts_->indicator.shown();
}
bool SimSurface::resetEnabled() const {
    return parts_->reset.isEnabled();
}
std::int32_t SimSurface::logfileBackColor() const {
    return parts_->logfile.shownBack();
}
std::string SimSurface::levelCaption() const {
    return parts_->level.shownCaption();
}
bool SimSurface::logfileEnabled() const {
    return parts_->logfile.isEnabled();
}
bool SimSurface::levelEnabled() const {
    return parts_->level.isEnabled();
}
bool SimSurface::timerEnabled() const {
    return parts_->timer.on();
}
void SimSurface::setHeight(float twips) {
    parts_->frame.height_ = twips;
}
void SimSurface::setLanguage(std::int32_t language) {
    parts_->selector.language_ = language;
}
std::int32_t SimSurface::language() const {
    return parts_->selector.language_;
}

std::vector<std::string> SimSurface::showLines() const {
    return {
        "surface heading " + Quoted(heading()),
        "surface comm " + Quoted(comm()),
        "surface error " + Quoted(error()),
        "surface indicator " + ColourText(indicator()),
        std::string("surface reset enabled=") + (resetEnabled() ? "true" : "false"),
        "surface logfile backcolor=" + ColourText(logfileBackColor()),
        "surface level caption=" + Quoted(levelCaption()),
    };
}

std::string ColourText(std::int32_t colour) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%06X", static_cast<unsigned>(colour));
    return buf;
}

}  // namespace ravonel::sim

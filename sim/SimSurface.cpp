/*
 * Backs the elements of one control with a single surface model. Small adapters implement the
 * element interfaces: a setter changes the model and then, except for the timer, traces the new
 * value, while getters read the model back. Parts owns the model and the adapters, and surface()
 * hands out plain pointers to them. The query methods of SimSurface read the same model without
 * tracing, so looking at the surface adds no lines. Frame height and selector language live in
 * their adapters, outside the model.
 */
#include "SimSurface.h"

#include <cstdio>

#include "ValueText.h"
#include "outside/SurfaceModel.h"

namespace ravonel::sim {

namespace {

// Each element keeps what it shows in the surface model and traces every write, a write
// that changes nothing included.
class SimTimer : public Timer {
  public:
    explicit SimTimer(SharedSurface& m) : model_(m) {}
    // Only the model changes, with no trace line; Runner::tick reads the flag through timerEnabled
    // to decide whether to call the control's timer handler.
    void setEnabled(bool on) override {
        model_.write([on](SurfaceModel& m) { m.timerEnabled = on; });
    }
    bool enabled() override { return model_.read().timerEnabled; }

  private:
    SharedSurface& model_;
};

class SimButton : public Button {
  public:
    // The member pointer selects the button's slot in the model, so one class serves reset,
    // logfile and level. The name is used only in trace lines and need not match the slot's name.
    SimButton(Trace& t, std::string name, SharedSurface& m, ButtonModel SurfaceModel::*field)
        : trace_(t), name_(std::move(name)), model_(m), field_(field) {}
    void setEnabled(bool on) override {
        // The model is changed before the line is written, so whatever the sink reads back already
        // agrees with the line.
        model_.write([&](SurfaceModel& m) { (m.*field_).enabled = on; });
        trace_.line("surface " + name_ + " enabled=" + (on ? "true" : "false"));
    }
    bool enabled() override { return shown().enabled; }
    void setCaption(const std::string& caption) override {
        model_.write([&](SurfaceModel& m) { (m.*field_).caption = caption; });
        trace_.line("surface " + name_ + " caption=" + Quoted(caption));
    }
    std::string caption() override { return shown().caption; }
    void setBackColor(std::int32_t colour) override {
        model_.write([&](SurfaceModel& m) { (m.*field_).backColour = colour; });
        trace_.line("surface " + name_ + " backcolor=" + ColourText(colour));
    }
    std::int32_t backColor() override { return shown().backColour; }

  private:
    // Returns a copy of the button's slot, so callers hold no reference into the model.
    ButtonModel shown() const { return model_.read().*field_; }
    Trace& trace_;
    std::string name_;
    SharedSurface& model_;
    ButtonModel SurfaceModel::*field_;
};

class SimShape : public Shape {
  public:
    SimShape(Trace& t, SharedSurface& m) : trace_(t), model_(m) {}
    void setFillColor(std::int32_t colour) override {
        model_.write([colour](SurfaceModel& m) { m.indicator = colour; });
        trace_.line("surface indicator " + ColourText(colour));
    }
    std::int32_t fillColor() override { return model_.read().indicator; }

  private:
    Trace& trace_;
    SharedSurface& model_;
};

class SimLabel : public LanguageLabel {
  public:
    // Serves all five labels; the member pointer selects the string to show.
    SimLabel(Trace& t, std::string name, SharedSurface& m, std::string SurfaceModel::*field)
        : trace_(t), name_(std::move(name)), model_(m), field_(field) {}
    std::string textOff() override { return model_.read().*field_; }
    void setTextOff(const std::string& text) override { write(text); }
    // Text and TextOff share one string, so a value set through either setter is what textOff()
    // answers, and both trace in the same form.
    void setText(const std::string& text) override { write(text); }

  private:
    void write(const std::string& text) {
        model_.write([&](SurfaceModel& m) { m.*field_ = text; });
        trace_.line("surface " + name_ + " " + Quoted(text));
    }
    Trace& trace_;
    std::string name_;
    SharedSurface& model_;
    std::string SurfaceModel::*field_;
};

class SimSelector : public LanguageSelector {
  public:
    SimSelector(Trace& t, const lang::TextStore* texts) : trace_(t), texts_(texts) {}
    // Differs from Text in its result type and its trace word; both take the answer from lookup,
    // so the same key gives the same text.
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
    // Public because SimSurface::setLanguage changes it directly, without a trace line.
    std::int32_t language_ = 1033;

  private:
    // The fallback keeps an absent text recognisable: in language 1033 the key
    // "@Omniquay.System.1" gives "1033|@Omniquay.System.1". The same path serves a null store, so
    // a scenario can run without language texts.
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
    // Set directly by SimSurface::setHeight; filling the model with the designed state does not
    // touch it.
    float height_ = 1140.0f;
};

// The designed surface: the captions' keys, a white indicator.
SurfaceModel Designed() {
    SurfaceModel m;
    m.kommCaption = "@Omniquay.System.1";
    m.fehlerCaption = "@Omniquay.System.2";
    m.indicator = 0xFFFFFF;
    return m;
}

}  // namespace

// The adapters keep references to the model beside them, so a Parts object must stay where it was
// built. SimSurface holds it on the heap and forbids copying for that reason.
struct SimSurface::Parts {
    Parts(Trace& t, const lang::TextStore* texts)
        : heading(t, "heading", model, &SurfaceModel::heading),
          reset(t, "reset", model, &SurfaceModel::reset),
          indicator(t, model),
          commCaption(t, "commcaption", model, &SurfaceModel::kommCaption),
          comm(t, "comm", model, &SurfaceModel::komm),
          errorCaption(t, "errorcaption", model, &SurfaceModel::fehlerCaption),
          error(t, "error", model, &SurfaceModel::fehler),
          logfile(t, "logfile", model, &SurfaceModel::logFile),
          level(t, "level", model, &SurfaceModel::level),
          timer(model),
          selector(t, texts) {
        // Written straight to the model, so the designed state causes no trace lines.
        model.write([](SurfaceModel& m) { m = Designed(); });
    }
    // Declared first because members are built in declaration order and destroyed in reverse: the
    // model must exist before the adapters refer to it and must outlast them.
    SharedSurface model;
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
// Defined here because the unique_ptr can delete Parts only where the type is complete; the header
// merely declares it.
SimSurface::~SimSurface() = default;

// The pointers stay owned by this object and are valid only while it lives. SimControl declares
// its surface before its control, so by default the control is destroyed first.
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

SurfaceModel SimSurface::shown() const {
    return parts_->model.read();
}
std::string SimSurface::heading() const {
    return shown().heading;
}
std::string SimSurface::comm() const {
    return shown().komm;
}
std::string SimSurface::error() const {
    return shown().fehler;
}
std::int32_t SimSurface::indicator() const {
    return shown().indicator;
}
bool SimSurface::resetEnabled() const {
    return shown().reset.enabled;
}
std::int32_t SimSurface::logfileBackColor() const {
    return shown().logFile.backColour;
}
std::string SimSurface::levelCaption() const {
    return shown().level.caption;
}
bool SimSurface::logfileEnabled() const {
    return shown().logFile.enabled;
}
bool SimSurface::levelEnabled() const {
    return shown().level.enabled;
}
bool SimSurface::timerEnabled() const {
    return shown().timerEnabled;
}
void SimSurface::setHeight(float twips) {
    parts_->frame.height_ = twips;
}
// Affects later lookups only; texts already in the model stay until the control writes them again.
void SimSurface::setLanguage(std::int32_t language) {
    parts_->selector.language_ = language;
}
std::int32_t SimSurface::language() const {
    return parts_->selector.language_;
}

// Builds the lines in the same form as the traced writes and returns them without tracing, so the
// caller decides where they go.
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
    // The width is a minimum: 255 gives 0x0000FF, while -1 gives 0xFFFFFFFF. Even that form takes
    // ten characters and a terminator, which fit the buffer.
    std::snprintf(buf, sizeof buf, "0x%06X", static_cast<unsigned>(colour));
    return buf;
}

}  // namespace ravonel::sim

// The surface model: a plain record of what one control's surface shows (the heading,
// the two text lines and their captions, the indicator, the three buttons, the timer),
// and the surface elements that write it. The control's thread writes the model through
// those elements; whoever shows the surface (a window, a service's metrics, a trace)
// reads a copy of it from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "outside/Surface.h"

namespace ravonel {

struct ButtonModel {
    bool enabled = true;
    std::string caption;
    std::int32_t backColour = 0xC0C0C0;
    bool operator==(const ButtonModel&) const = default;
};

// The designed settings of the surface before the control has written anything.
struct SurfaceModel {
    std::string heading;                // Überschrift
    std::string kommCaption;            // KommBeschriftung
    std::string komm;                   // KommText
    std::string fehlerCaption;          // FehlerBeschriftung
    std::string fehler;                 // FehlerText
    std::int32_t indicator = 0x000000;  // ShapeKomm's fill colour
    ButtonModel reset{false, "Reset"};
    ButtonModel logFile{true, "Log file"};
    ButtonModel level{true, "Command2"};
    bool timerEnabled = false;
    std::int32_t absoluteHeight = 0;  // the control's last answer to AbsoluteHoehe
    bool operator==(const SurfaceModel&) const = default;
};

// One control's model, shared between the thread that writes it and those that read it.
// Every member is safe to call from any thread.
class SharedSurface {
  public:
    using Changed = std::function<void(const SurfaceModel& now)>;

    SurfaceModel read() const {
        std::lock_guard lock(mutex_);
        return model_;
    }
    // What `look` answers of the model, under the lock: a part of it without a copy of the
    // whole.
    template <class F>
    auto view(F&& look) const {
        std::lock_guard lock(mutex_);
        return look(static_cast<const SurfaceModel&>(model_));
    }
    // Counts the writes that changed the model.
    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }
    // Changes the model with `change`; `changed` runs after a write that changed it, with
    // the model as that write left it, on the writer's thread and outside the lock.
    template <class F>
    void write(F&& change) {
        Changed notify;
        SurfaceModel next;
        {
            std::lock_guard lock(mutex_);
            next = model_;
            change(next);
            if (next == model_) return;
            model_ = next;
            ++version_;
            notify = changed_;
        }
        if (notify) notify(next);
    }
    // Sets one part of the model, `part(model)`, to `value`, as write() would, without a
    // copy of the whole unless someone is told of the change.
    template <class Part, class T>
    void set(Part part, const T& value) {
        Changed notify;
        SurfaceModel next;
        {
            std::lock_guard lock(mutex_);
            auto& field = part(model_);
            if (field == value) return;
            field = value;
            ++version_;
            notify = changed_;
            if (notify) next = model_;
        }
        if (notify) notify(next);
    }
    void onChange(Changed changed) {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
    }

  private:
    mutable std::mutex mutex_;
    SurfaceModel model_;
    std::uint64_t version_ = 0;
    Changed changed_;
};

// A text line of the model as the control's language label.
class ModelLabel : public LanguageLabel {
  public:
    ModelLabel(SharedSurface& surface, std::string SurfaceModel::*field)
        : surface_(surface), field_(field) {}
    std::string textOff() override {
        return surface_.view([&](const SurfaceModel& m) { return m.*field_; });
    }
    void setTextOff(const std::string& text) override { set(text); }
    void setText(const std::string& text) override { set(text); }

  private:
    void set(const std::string& text) {
        surface_.set([&](SurfaceModel& m) -> std::string& { return m.*field_; }, text);
    }
    SharedSurface& surface_;
    std::string SurfaceModel::*field_;
};

// A button of the model.
class ModelButton : public Button {
  public:
    ModelButton(SharedSurface& surface, ButtonModel SurfaceModel::*field)
        : surface_(surface), field_(field) {}
    void setEnabled(bool on) override {
        surface_.set([&](SurfaceModel& m) -> bool& { return (m.*field_).enabled; }, on);
    }
    bool enabled() override {
        return surface_.view([&](const SurfaceModel& m) { return (m.*field_).enabled; });
    }
    void setCaption(const std::string& caption) override {
        surface_.set([&](SurfaceModel& m) -> std::string& { return (m.*field_).caption; }, caption);
    }
    std::string caption() override {
        return surface_.view([&](const SurfaceModel& m) { return (m.*field_).caption; });
    }
    void setBackColor(std::int32_t colour) override {
        surface_.set([&](SurfaceModel& m) -> std::int32_t& { return (m.*field_).backColour; },
                     colour);
    }
    std::int32_t backColor() override {
        return surface_.view([&](const SurfaceModel& m) { return (m.*field_).backColour; });
    }

  private:
    SharedSurface& surface_;
    ButtonModel SurfaceModel::*field_;
};

// The indicator of the model.
class ModelShape : public Shape {
  public:
    explicit ModelShape(SharedSurface& surface) : surface_(surface) {}
    void setFillColor(std::int32_t colour) override {
        surface_.set([](SurfaceModel& m) -> std::int32_t& { return m.indicator; }, colour);
    }
    std::int32_t fillColor() override {
        return surface_.view([](const SurfaceModel& m) { return m.indicator; });
    }

  private:
    SharedSurface& surface_;
};

// The control's frame at a fixed height (twips).
class ModelFrame : public Frame {
  public:
    explicit ModelFrame(float heightTwips) : height_(heightTwips) {}
    float height() override { return height_; }

  private:
    float height_;
};

// The elements of one control's surface on a model, less the timer and the language
// selector, which each host makes its own way (a Qt timer, the service's loop).
struct ModelElements {
    ModelElements(SharedSurface& model, float heightTwips)
        : frame(heightTwips),
          heading(model, &SurfaceModel::heading),
          reset(model, &SurfaceModel::reset),
          shape(model),
          kommCaption(model, &SurfaceModel::kommCaption),
          komm(model, &SurfaceModel::komm),
          fehlerCaption(model, &SurfaceModel::fehlerCaption),
          fehler(model, &SurfaceModel::fehler),
          logFile(model, &SurfaceModel::logFile),
          level(model, &SurfaceModel::level) {}
    ModelElements(const ModelElements&) = delete;
    ModelElements& operator=(const ModelElements&) = delete;

    // The elements as the control reaches them.
    Surface surface(Timer& timer, LanguageSelector& selector) {
        Surface s;
        s.frame = &frame;
        s.Überschrift = &heading;
        s.CommandReset = &reset;
        s.ShapeKomm = &shape;
        s.KommBeschriftung = &kommCaption;
        s.KommText = &komm;
        s.FehlerBeschriftung = &fehlerCaption;
        s.FehlerText = &fehler;
        s.CommandLogFile = &logFile;
        s.CommandLevel = &level;
        s.timer = &timer;
        s.VWLanguage = &selector;
        return s;
    }

    ModelFrame frame;
    ModelLabel heading;
    ModelButton reset;
    ModelShape shape;
    ModelLabel kommCaption;
    ModelLabel komm;
    ModelLabel fehlerCaption;
    ModelLabel fehler;
    ModelButton logFile;
    ModelButton level;
};

}  // namespace ravonel

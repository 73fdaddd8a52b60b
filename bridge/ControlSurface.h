// One machine's control surface in the bridge: the surface elements on a surface model,
// a timer whose state is the model's, and the language selector over the service's texts.
// The bridge's control thread is the only one that touches it; the metrics read the model.
#pragma once

#include <cstdint>
#include <string>

#include "TextStore.h"
#include "outside/Surface.h"
#include "outside/SurfaceModel.h"

namespace ravonel::bridge {

class ControlSurface {
  public:
    // `texts` may be null; it must outlive the surface.
    explicit ControlSurface(const lang::TextStore* texts);
    ControlSurface(const ControlSurface&) = delete;
    ControlSurface& operator=(const ControlSurface&) = delete;

    // The elements as the control reaches them.
    Surface surface();
    // What the surface shows now.
    SurfaceModel shown() const { return model_.read(); }
    // Its two text lines and whether its timer runs, into the caller's records (whose
    // storage they reuse).
    void shownLines(std::string& komm, std::string& fehler, bool& timerEnabled) const {
        model_.view([&](const SurfaceModel& m) {
            komm = m.komm;
            fehler = m.fehler;
            timerEnabled = m.timerEnabled;
        });
    }
    // The selector's language; setting it raises no event.
    void setLanguage(std::int32_t language) { selector_.language = language; }

  private:
    // The tick timer: whether it runs is the model's; the bridge's loop does the ticking.
    class ModelTimer : public Timer {
      public:
        explicit ModelTimer(SharedSurface& model) : model_(model) {}
        void setEnabled(bool on) override {
            model_.set([](SurfaceModel& m) -> bool& { return m.timerEnabled; }, on);
        }
        bool enabled() override {
            return model_.view([](const SurfaceModel& m) { return m.timerEnabled; });
        }

      private:
        SharedSurface& model_;
    };
    // The texts of the current language; a key without a text answers "LANG|KEY".
    class StoreSelector : public LanguageSelector {
      public:
        explicit StoreSelector(const lang::TextStore* texts) : texts_(texts) {}
        std::string GetText(const std::string& key) override;
        Variant Text(const std::string& key) override { return Variant::Str(GetText(key)); }
        Variant Language() override { return Variant::I4(language); }
        std::int32_t language = 1033;

      private:
        const lang::TextStore* texts_;
    };

    SharedSurface model_;
    ModelElements elements_{model_, 1140.0f};  // the control's designed height in twips
    ModelTimer timer_{model_};
    StoreSelector selector_;
};

}  // namespace ravonel::bridge

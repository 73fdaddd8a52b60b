#include "ControlSurface.h"

namespace ravonel::bridge {

ControlSurface::ControlSurface(const lang::TextStore* texts) : selector_(texts) {
    // The captions' designed keys and the indicator's designed fill, as the control finds
    // them before it writes its own.
    model_.write([](SurfaceModel& m) {
        m.indicator = 0xFFFFFF;
        m.kommCaption = "@Omniquay.System.1";
        m.fehlerCaption = "@Omniquay.System.2";
    });
}

Surface ControlSurface::surface() {
    return elements_.surface(timer_, selector_);
}

std::string ControlSurface::StoreSelector::GetText(const std::string& key) {
    if (texts_ != nullptr) {
        if (auto text = texts_->find(language, key)) return *text;
    }
    return std::to_string(language) + "|" + key;
}

}  // namespace ravonel::bridge

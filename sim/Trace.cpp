/*
 * Passes lines to the sink, or drops them when muted or without one, and names the innermost
 * running control while several exist.
 */
#include "Trace.h"

namespace ravonel::sim {

namespace {
// Gives current() something lasting to refer to when nothing runs.
const std::string kNobody;
}

const std::string& Trace::current() const {
    return running_.empty() ? kNobody : running_.back();
}

void Trace::line(const std::string& text) {
    if (muted_ || !sink_) return;
    if (controls_ > 1 && !running_.empty()) {
        sink_("[" + running_.back() + "] " + text);
    } else {
        sink_(text);
    }
}

void Trace::plain(const std::string& text) {
    if (muted_ || !sink_) return;
    sink_(text);
}

}  // namespace ravonel::sim

// A recording surface for one control: labels, buttons, indicator, timer, frame and the
// language selector; what they show is kept in the surface model, and every write is
// traced:
//   surface heading "TEXT"     (the heading's text member)
//   surface comm "TEXT"        surface error "TEXT"     (the two lines' "TextOff")
//   surface indicator 0xBBGGRR
//   surface reset enabled=true   surface logfile backcolor=0xBBGGRR   surface level caption="TEXT"
//   lang GetText "KEY" -> "TEXT"   lang Text "KEY" -> "TEXT"   lang Language -> N
// The selector answers from a text store when it has the key in the current language,
// else "LANG|KEY" (LANG the current language number, 1033 at start).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TextStore.h"
#include "Trace.h"
#include "outside/Surface.h"
#include "outside/SurfaceModel.h"

namespace ravonel::sim {

class SimSurface {
  public:
    // `texts` may be null; it must outlive the surface.
    SimSurface(Trace& trace, const lang::TextStore* texts);
    ~SimSurface();
    SimSurface(const SimSurface&) = delete;
    SimSurface& operator=(const SimSurface&) = delete;

    // The elements as the control reaches them.
    Surface surface();

    // What the surface shows: the whole model, and its parts.
    SurfaceModel shown() const;
    std::string heading() const;
    std::string comm() const;
    std::string error() const;
    std::int32_t indicator() const;
    bool resetEnabled() const;
    std::int32_t logfileBackColor() const;
    std::string levelCaption() const;
    bool logfileEnabled() const;
    bool levelEnabled() const;
    bool timerEnabled() const;

    // The control's height in twips (1140 as designed).
    void setHeight(float twips);
    // The selector's language; setting it raises no event (the host calls the handler).
    void setLanguage(std::int32_t language);
    std::int32_t language() const;

    // One "surface ..." line per element in the order heading, comm, error, indicator,
    // reset, logfile, level.
    std::vector<std::string> showLines() const;

    struct Parts;

  private:
    std::unique_ptr<Parts> parts_;
};

// The colour as the lines write it: "0x" and six upper-case hex digits (red in the low byte).
std::string ColourText(std::int32_t colour);

}  // namespace ravonel::sim

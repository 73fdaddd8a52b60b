// The control's design unit: twips, 15 to a pixel on the panel's screen.
#pragma once

#include <QRect>

namespace ravonel::panel {

inline constexpr int kTwipsPerPixel = 15;

// A rectangle given in twips (left, top, width, height) in pixels.
constexpr QRect FromTwips(int left, int top, int width, int height) {
    return QRect(left / kTwipsPerPixel, top / kTwipsPerPixel, width / kTwipsPerPixel,
                 height / kTwipsPerPixel);
}

}  // namespace ravonel::panel

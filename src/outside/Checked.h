// Checked integer arithmetic for the control's 16-bit and 32-bit fields: a result
// that does not fit raises overflow (6), as the control's counters rely on.
#pragma once

#include <cstdint>
#include <limits>

#include "outside/Error.h"

namespace ravonel {

// Flags are 16-bit integers holding -1 for true and 0 for false.
inline constexpr std::int16_t kTrue = -1;
inline constexpr std::int16_t kFalse = 0;
inline constexpr std::int16_t Flag(bool b) { return b ? kTrue : kFalse; }

inline std::int16_t CheckedI2(std::int64_t v) {
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
        throw Error::of(err::kOverflow);
    return static_cast<std::int16_t>(v);
}

inline std::int32_t CheckedI4(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw Error::of(err::kOverflow);
    return static_cast<std::int32_t>(v);
}

inline std::int16_t AddI2(std::int16_t a, std::int16_t b) {
    return CheckedI2(std::int64_t{a} + std::int64_t{b});
}

inline std::int32_t MulI4(std::int32_t a, std::int32_t b) {
    return CheckedI4(std::int64_t{a} * std::int64_t{b});
}

}  // namespace ravonel

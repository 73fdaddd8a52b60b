// What a call raises, for tests that expect a failure (or none).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "outside/Error.h"

namespace ravonel::test {

// The failure a call raises; nothing when it returns normally.
template <class Call>
std::optional<Error> FailureOf(Call&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// The error number a call raises, 0 when it returns normally. With `description` the
// failure's description is kept there; with `source` the failure must come from it.
template <class Call>
std::int32_t ErrorOf(Call&& call, std::string* description = nullptr,
                     const char* source = nullptr) {
    const std::optional<Error> e = FailureOf(call);
    if (!e) return 0;
    if (description != nullptr) *description = e->description();
    if (source != nullptr) {
        EXPECT_EQ(e->source(), source);
    }
    return e->number();
}

}  // namespace ravonel::test

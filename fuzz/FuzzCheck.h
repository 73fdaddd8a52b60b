// What the fuzz targets share: a check that stops the run loudly when a property of the
// code under test does not hold, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ravonel::fuzz {

[[noreturn]] inline void Broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "property broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

inline void Require(bool holds, const char* what, const std::string& detail = "") {
    if (!holds) Broken(what, detail);
}

}  // namespace ravonel::fuzz

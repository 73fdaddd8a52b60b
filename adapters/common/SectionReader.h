// Reads the keys of one section of an INI text for an adapter's settings. A key that is
// missing or malformed raises the adapter's settings error with one message naming the
// file, the section and the key.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/Profile.h"

namespace ravonel::adapters {

template <class SettingsError>
class SectionReader {
  public:
    SectionReader(std::string_view text, const std::string& file, std::string section)
        : text_(text), file_(file), section_(std::move(section)) {}

    [[noreturn]] void fail(const std::string& key, const std::string& fault) const {
        throw SettingsError(where(key) + ": " + fault);
    }

    std::string where(const std::string& key) const {
        return file_ + ", section [" + section_ + "], key " + key;
    }

    // The value, or nothing when the key is missing or has no value.
    std::optional<std::string> optional(const std::string& key) const {
        auto v = ProfileLookup(text_, section_, key);
        if (v && v->empty()) return std::nullopt;
        return v;
    }

    std::string required(const std::string& key) const {
        auto v = optional(key);
        if (!v) fail(key, "missing");
        return *v;
    }

    int number(const std::string& key, int low, int high, int fallback) const {
        const auto v = optional(key);
        if (!v) return fallback;
        int n = 0;
        const auto r = std::from_chars(v->data(), v->data() + v->size(), n);
        if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n < low || n > high)
            fail(key, "\"" + *v + "\" is not a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
        return n;
    }

  private:
    std::string_view text_;
    const std::string& file_;
    std::string section_;
};

}  // namespace ravonel::adapters

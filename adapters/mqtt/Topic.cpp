/*
 * Builds topic names from item paths and refuses those that are not plain names. TopicOf() joins
 * prefix and path, then lets TopicFault() judge the whole result, so a bad prefix is caught as
 * well as a bad path. TopicFault() checks length and encoding first and then walks the levels byte
 * by byte.
 */
#include "Topic.h"

#include "MqttError.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

namespace {

// Length of the UTF-8 sequence at `i`, or 0 when the bytes there are not one (overlong
// forms, surrogates and code points above U+10FFFF included).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    // Reads without a bounds check: `i` must lie inside `s`, and the bytes after it are read only
    // once the length is known to fit.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned long cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes E2 82 AC give 0x20AC, at least 0x800, and pass with length 3. C0 80 gives 0, below
    // the 0x80 that two bytes must reach, and is refused as overlong.
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

bool IsUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = Utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> TopicFault(std::string_view topic) {
    if (topic.size() > 65535) return "it is longer than 65535 bytes";
    if (!IsUtf8(topic)) return "it is not UTF-8 text";
    std::size_t levelStart = 0;
    // Runs one step past the end so that the last level is checked too: "a/" and the empty topic
    // both fail there.
    for (std::size_t i = 0; i <= topic.size(); ++i) {
        if (i == topic.size() || topic[i] == '/') {
            if (i == levelStart) return "it has an empty level";
            levelStart = i + 1;
            continue;
        }
        // Comparing single bytes is enough, as the bytes of a longer UTF-8 sequence are all 0x80
        // or above.
        if (topic[i] == '+') return "\"+\" is a wildcard";
        if (topic[i] == '#') return "\"#\" is a wildcard";
        if (topic[i] == '\0') return "it holds a zero byte";
    }
    return std::nullopt;
}

std::string TopicOf(const std::string& prefix, const std::string& path) {
    std::string topic = prefix;
    topic += '/';
    for (char c : path) topic += (c == '\\') ? '/' : c;
    if (auto fault = TopicFault(topic))
        throw Error(error::kTopic,
                    "item path \"" + path + "\" cannot be the topic \"" + topic + "\": " + *fault,
                    kSource);
    return topic;
}

}  // namespace ravonel::mqtt

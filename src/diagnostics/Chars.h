// Character positions in the control's texts. Texts are UTF-8; positions count
// characters, the first one as 1, as the status lines and the log entries use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravonel {

// True for the bytes that continue a UTF-8 character rather than begin one.
inline bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// True when a character begins at byte `i`; a stray continuation byte at the very start
// counts as a character of its own.
inline bool BeginsChar(const std::string& text, std::size_t i) {
    return i == 0 || !IsContinuation(text[i]);
}

// The byte offset at which character `position` (1-based) begins; the text's size when
// the text has fewer characters.
inline std::size_t ByteOfChar(const std::string& text, std::int64_t position) {
    std::int64_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!BeginsChar(text, i)) continue;
        if (++chars == position) return i;
    }
    return text.size();
}

// The 1-based character position of the character that begins at byte `offset`.
inline std::int64_t CharOfByte(const std::string& text, std::size_t offset) {
    std::int64_t chars = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (BeginsChar(text, i)) ++chars;
    return chars + 1;
}

// The character position of the first occurrence of `what` that begins at character
// `start` or later; 0 when there is none.
inline std::int64_t FindFrom(std::int64_t start, const std::string& text, const std::string& what) {
    const std::size_t from = ByteOfChar(text, start < 1 ? 1 : start);
    const std::size_t at = text.find(what, from);
    return at == std::string::npos ? 0 : CharOfByte(text, at);
}

// The characters from position `start` on, `count` of them or, when `count` is negative,
// all to the end.
inline std::string MidChars(const std::string& text, std::int64_t start, std::int64_t count = -1) {
    const std::size_t from = ByteOfChar(text, start < 1 ? 1 : start);
    if (count < 0) return text.substr(from);
    std::size_t to = from;
    for (std::int64_t n = 0; n < count && to < text.size(); ++n) {
        ++to;
        while (to < text.size() && IsContinuation(text[to])) ++to;
    }
    return text.substr(from, to - from);
}

// The first `count` characters.
inline std::string LeftChars(const std::string& text, std::int64_t count) {
    return count <= 0 ? std::string() : MidChars(text, 1, count);
}

}  // namespace ravonel

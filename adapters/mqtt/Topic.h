// Item paths as topics of the broker: the topic prefix, "/", then the path with each
// backslash turned into "/" ("M1_Ravonel_2\Data_ToPlc" under "plant" is
// "plant/M1_Ravonel_2/Data_ToPlc"). A path is never turned into a wildcard: a topic that
// would hold "+" or "#", an empty level, a zero byte or text that is not UTF-8 is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravonel::mqtt {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool IsUtf8(std::string_view text);

// Why `topic` is not a plain topic name (levels without wildcards, none empty, UTF-8
// without zero bytes, at most 65535 bytes), or nothing when it is one.
std::optional<std::string> TopicFault(std::string_view topic);

// The topic of an item path under `prefix`; raises error::kTopic naming the path and the
// fault when the topic would not be a plain topic name.
std::string TopicOf(const std::string& prefix, const std::string& path);

}  // namespace ravonel::mqtt

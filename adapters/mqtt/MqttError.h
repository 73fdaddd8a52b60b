// The component name and the error numbers of the MQTT data server. A value the value
// format cannot carry raises type mismatch (13).
#pragma once

#include <array>
#include <cstdint>

namespace ravonel::mqtt {

inline constexpr const char* kSource = "MqttServer";
namespace error {
inline constexpr std::int32_t kConnection = 471;  // not connected, refused, unreachable or lost
inline constexpr std::int32_t kTimeout = 472;     // no value or acknowledgement within the time-out
inline constexpr std::int32_t kRefused = 473;     // the broker refused a subscription or a login
inline constexpr std::int32_t kTopic = 474;       // an item path that cannot be a topic
inline constexpr std::int32_t kMalformed = 475;   // a payload that is not a value, or too large
inline constexpr std::int32_t kLost = 476;        // the broker connection was lost (reported once)
inline constexpr std::int32_t kBack = 477;        // the broker connection stands again (once)
inline constexpr std::int32_t kTls = 478;         // the TLS handshake failed, with OpenSSL's reason
// Every number the data server over MQTT can raise or report.
inline constexpr std::array<std::int32_t, 8> kReportNumbers = {
    kConnection, kTimeout, kRefused, kTopic, kMalformed, kLost, kBack, kTls};
}  // namespace error

}  // namespace ravonel::mqtt

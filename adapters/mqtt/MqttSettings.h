// The broker settings of the data server, section [DataServer] of the control's INI file
// (the host reads them; the control's own keys stay in "General"):
//
//   Kind           mqtt (required)
//   Host           broker host name or address (required unless Hosts is given)
//   Port           1 to 65535; 1883, or 8883 with CaFile, when missing
//   Hosts          instead of Host: the brokers in the order they are tried,
//                  "host1:1883,host2:1883"; an entry without a port takes Port
//   ClientId       the bridge's client id, one topic level (required)
//   TopicPrefix    topic levels every item's topic begins with, "plant/line1" (required)
//   UserName       user name for the broker's login (optional)
//   PasswordFile   file holding the password on its first line, owned by the user running
//                  the host and readable by nobody else (optional; needs UserName). Without
//                  it the password is the environment variable RAVONEL_MQTT_PASSWORD, if set.
//   CaFile         CA certificates (PEM) that turn on TLS and check the broker (optional)
//   CertFile       the bridge's own certificate (PEM) for a broker that asks for one
//   KeyFile        its private key (PEM), readable by its owner (and group) only; both
//                  or neither, and only with CaFile
//   ConnectTimeout seconds a connection may take, 1 to 600; 5 when missing
//   MaxPayloadBytes the largest message the data server takes in, 1024 to 268435455;
//                  65536 when missing. A larger one is dropped unread.
//
// Relative file names are taken from the folder of the INI file, and a file's name is the
// file's own path (links resolved), so two INI files naming one file name it alike. Each
// file must be a regular file of at most 1 MiB; the password file and the key file may
// not be symbolic links. The section is read strictly: an unknown key, a key given twice
// or the section given twice is refused. The password itself is never in the INI file,
// and no message names it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ravonel {
class System;
}

namespace ravonel::mqtt {

inline constexpr const char* kSettingsSection = "DataServer";
// The keys of the section, each read below (MaxPayloadBytes: the largest payload taken
// from the broker).
inline constexpr std::string_view kSettingsKeys[] = {
    "Kind",         "Host",   "Port",     "Hosts",   "ClientId",       "TopicPrefix",    "UserName",
    "PasswordFile", "CaFile", "CertFile", "KeyFile", "ConnectTimeout", "MaxPayloadBytes"};
inline constexpr const char* kPasswordVariable = "RAVONEL_MQTT_PASSWORD";
inline constexpr int kDefaultMaxPayloadBytes = 65536;
// The largest payload the protocol carries.
inline constexpr int kLargestPayloadBytes = 268435455;

// One broker of the list: its host name or address and its port.
struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool operator==(const BrokerAddress&) const = default;
};

struct MqttSettings {
    // The first broker; the connection starts there.
    std::string host;
    int port = 1883;
    // The brokers tried after the first one, in order, when it does not answer.
    std::vector<BrokerAddress> failover;
    std::string clientId;
    std::string topicPrefix;
    std::string userName;
    std::string password;  // the secret: held for the login only, never shown
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    int connectTimeoutSeconds = 5;
    int maxPayloadBytes = kDefaultMaxPayloadBytes;

    // Every broker in the order they are tried: host:port first, then the failover list.
    std::vector<BrokerAddress> brokers() const;
    bool operator==(const MqttSettings&) const = default;
};

// Settings that cannot be used; what() names the file, the section, the key and the fault,
// so that the host can refuse to start with this one message.
class MqttSettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The brokers of a list "host1:1883,host2:1883": each entry a host name, an address or an
// IPv6 address in brackets, with ":" and a port or without (then it takes `port`), the
// entries separated by commas. Raises MqttSettingsError naming the entry and its fault.
std::vector<BrokerAddress> ParseBrokerList(const std::string& value, int port);

// The settings of the INI text. `iniFile` names the file in messages and gives the folder
// of relative file names; `environmentPassword` is the value of RAVONEL_MQTT_PASSWORD when
// it is set. Raises MqttSettingsError.
MqttSettings ParseMqttSettings(std::string_view iniText, const std::string& iniFile,
                               const std::optional<std::string>& environmentPassword);

// The settings of the INI file read through the system services, with the password from
// the process environment when no PasswordFile is given. Raises MqttSettingsError, also
// for a file that cannot be read.
MqttSettings ReadMqttSettings(System& system, const std::string& iniFile);

// The keys in which two settings differ, each with its two values ("CaFile \"/a\" and
// \"/b\""), the password named but never shown; "" when they are equal.
std::string SettingsDifference(const MqttSettings& a, const MqttSettings& b);

// The password held in a password file: its first line without the line end. Refuses
// (MqttSettingsError, `where` naming the setting) a file that is not a regular file owned
// by the effective user with no permission for group or others, an empty password, or one
// longer than 65535 bytes.
std::string ReadPasswordFile(const std::string& path, const std::string& where);

}  // namespace ravonel::mqtt

/*
 * Turns one INI section into checked broker settings, or throws a single MqttSettingsError naming
 * the fault. ReadMqttSettings fetches the file text and the password variable and hands both to
 * ParseMqttSettings, which takes the keys in a fixed order because later ones depend on earlier
 * ones: the default port needs the CA file, and the broker list needs the port. File names pass
 * through Resolve before any check, so relative names follow the INI file and not the working
 * directory. SettingsDifference compares two finished results for a message without showing the
 * password.
 */
#include "MqttSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "SectionReader.h"
#include "Topic.h"
#include "config/Profile.h"
#include "outside/PosixFiles.h"
#include "outside/System.h"

namespace ravonel::mqtt {

namespace {

// The MQTT login carries the password behind a two-byte length, so 65535 bytes is the most it can
// send. Passwords from a file and from the environment are held to the same limit.
constexpr std::size_t kMaxPassword = 65535;

using Reader = adapters::SectionReader<MqttSettingsError>;

// Keeps the trailing slash so that a name can be appended directly: "/etc/r/a.ini" gives
// "/etc/r/". A bare "a.ini" gives "", which leaves relative names to the working directory.
std::string FolderOf(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string Resolve(const std::string& name, const std::string& iniFile) {
    if (!name.empty() && name.front() == '/') return name;
    return FolderOf(iniFile) + name;
}

// Folds only A to Z, so the result does not depend on the process locale; "MQTT" and "Mqtt" both
// match "mqtt".
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The file's own path, links resolved, so that one file has one name; the path as it is
// when it cannot be resolved (the check that follows then names the fault).
std::string Canonical(const std::string& path) {
    // With a null buffer realpath allocates the result itself, which is why it has to be released
    // with free once copied.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// A file another library opens by name (a certificate): a regular file of at most the
// settings files' size.
void CheckReadable(const Reader& ini, const std::string& key, const std::string& path) {
    // An empty fault text means that the file passed; any other text completes the sentence "the
    // file ...".
    const std::string fault = RegularFileFault(path);
    if (!fault.empty()) ini.fail(key, "\"" + path + "\" cannot be read: the file " + fault);
}

// Returns a view into the caller's text, so that text must outlive the result. Only spaces and
// tabs are cut; other white space stays.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Takes one comma-separated entry per pass and throws at the first bad one. Since an empty value
// also counts as an empty entry, a returned list holds at least one broker, and ParseMqttSettings
// relies on this when it takes the front.
std::vector<BrokerAddress> ParseBrokerList(const std::string& value, int port) {
    std::vector<BrokerAddress> brokers;
    std::string_view rest = value;
    for (;;) {
        const auto comma = rest.find(',');
        // Without a further comma the count is npos and substr yields the whole remainder. A
        // trailing comma, as in "h1,", leads to one more pass over an empty rest and is refused
        // below.
        const std::string entry(Trimmed(rest.substr(0, comma)));
        // Does not return, so the code after each call may assume that the tested condition is
        // false.
        const auto bad = [&](const std::string& fault) {
            throw MqttSettingsError("\"" + entry + "\" in \"" + value + "\" " + fault);
        };
        if (entry.empty()) throw MqttSettingsError("\"" + value + "\" holds an empty entry");
        BrokerAddress b{entry, port};
        std::string portText;
        if (entry.front() == '[') {
            // For "[::1]:1884" the bracket closes at index 4, so the host is the 3 characters
            // "::1" and the port text starts at index 6. A closing bracket at index 1 means that
            // nothing stands between the brackets.
            const auto close = entry.find(']');
            if (close == std::string::npos || close == 1) bad("is not an address in brackets");
            b.host = entry.substr(1, close - 1);
            if (close + 1 < entry.size()) {
                if (entry[close + 1] != ':') bad("has text after the address in brackets");
                portText = entry.substr(close + 2);
                if (portText.empty()) bad("has no port after \":\"");
            }
        } else if (const auto colon = entry.find(':'); colon != std::string::npos) {
            // A second colon leaves open where the address ends and the port begins, so a bare
            // "::1" is refused rather than split by a guess.
            if (entry.find(':', colon + 1) != std::string::npos)
                bad("is not host:port (write an IPv6 address in brackets)");
            b.host = entry.substr(0, colon);
            portText = entry.substr(colon + 1);
            if (b.host.empty()) bad("has no host before \":\"");
            if (portText.empty()) bad("has no port after \":\"");
        }
        // Trimming cleared only the ends of the entry; this catches blanks inside, such as "h 1"
        // or the one before the colon in "h1 :1883".
        if (b.host.find_first_of(" \t") != std::string::npos) bad("holds a blank");
        if (!portText.empty()) {
            int n = 0;
            const auto r = std::from_chars(portText.data(), portText.data() + portText.size(), n);
            // from_chars stops at the first character that does not fit, so the end pointer is
            // compared too: "1883x" parses as 1883 but is refused. A number too large for int sets
            // the error code, and "-1" fails the range test.
            if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || n < 1 ||
                n > 65535)
                bad("has a port that is not a whole number from 1 to 65535");
            b.port = n;
        }
        brokers.push_back(std::move(b));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return brokers;
}

namespace {

// A private key file: a regular file (not a link) the host can read that others cannot.
void CheckKeyFile(const Reader& ini, const std::string& path) {
    try {
        // The mode and size are taken from the opened file. Group access is tolerated here, unlike
        // for the password file: mode 0640 passes, 0644 does not.
        const RegularFile file(path, Links::Refuse);
        const struct stat& st = file.status();
        if ((st.st_mode & S_IRWXO) != 0)
            ini.fail("KeyFile", "\"" + path +
                                    "\" may be used by others (its mode must allow owner and "
                                    "group only)");
        if (st.st_size > kMaxSettingsFileSize)
            ini.fail("KeyFile", "\"" + path + "\": the file is larger than " +
                                    std::to_string(kMaxSettingsFileSize) + " bytes");
    } catch (const FileFault& e) {
        ini.fail("KeyFile", "\"" + path + "\" cannot be read: the file " + e.what());
    }
}

}  // namespace

// The result is never empty: the first broker comes from host and port even when there is no
// failover.
std::vector<BrokerAddress> MqttSettings::brokers() const {
    std::vector<BrokerAddress> all{{host, port}};
    all.insert(all.end(), failover.begin(), failover.end());
    return all;
}

std::string ReadPasswordFile(const std::string& path, const std::string& where) {
    // Always throws. The string return type only lets callers write "return fail(...)" in a
    // function that returns the password.
    const auto fail = [&](const std::string& fault) -> std::string {
        throw MqttSettingsError(where + ": the password file \"" + path + "\" " + fault);
    };
    // Opened first and then examined, so that the checks hold for the file actually read;
    // a link is not followed.
    std::string text;
    try {
        RegularFile file(path, Links::Refuse);
        const struct stat& st = file.status();
        if (st.st_uid != ::geteuid()) return fail("belongs to another user");
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            return fail("may be used by group or others (its mode must allow the owner only)");
        text = file.read(kMaxSettingsFileSize);
    } catch (const FileFault& e) {
        return fail(e.what());
    }
    // Only the first line counts: "secret\r\nnote" gives "secret". Blanks around the password are
    // kept as part of it, and a file that starts with a line end holds no password.
    const auto lineEnd = text.find('\n');
    if (lineEnd != std::string::npos) text.erase(lineEnd);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return fail("holds no password");
    // Measured after the cut, so further lines do not count against the password's limit, only
    // against the file's.
    if (text.size() > kMaxPassword) return fail("is too long for a password");
    // A zero byte would end the password early wherever it is handled as a C string.
    if (text.find('\0') != std::string::npos) return fail("holds a zero byte");
    return text;
}

MqttSettings ParseMqttSettings(std::string_view iniText, const std::string& iniFile,
                               const std::optional<std::string>& environmentPassword) {
    const Reader ini(iniText, iniFile, kSettingsSection);
    // Runs before any value is read, so a misspelt key is reported as such and not as a missing
    // one.
    ini.strict(kSettingsKeys);
    MqttSettings s;

    const std::string kind = ini.required("Kind");
    if (!EqualsNoCase(kind, "mqtt")) ini.fail("Kind", "\"" + kind + "\" is not mqtt");

    // Only the conflict with Host is settled here. The list itself is parsed further down, once
    // the port that its entries may inherit is known.
    const auto hosts = ini.optional("Hosts");
    if (hosts && ini.optional("Host"))
        ini.fail("Hosts", "cannot be given together with Host (Hosts lists every broker)");
    if (!hosts) s.host = ini.required("Host");

    s.clientId = ini.required("ClientId");
    if (auto fault = TopicFault(s.clientId))
        ini.fail("ClientId", "\"" + s.clientId + "\" cannot be one topic level: " + *fault);
    // Tested apart from TopicFault, whose rules also serve TopicPrefix, where several levels such
    // as "plant/line1" are allowed.
    if (s.clientId.find('/') != std::string::npos)
        ini.fail("ClientId", "\"" + s.clientId + "\" cannot be one topic level: it holds \"/\"");

    s.topicPrefix = ini.required("TopicPrefix");
    if (auto fault = TopicFault(s.topicPrefix))
        ini.fail("TopicPrefix", "\"" + s.topicPrefix + "\" cannot begin a topic: " + *fault);

    if (auto user = ini.optional("UserName")) s.userName = *user;
    // A password file takes precedence, and the environment is then not looked at. Without a user
    // name the environment password is ignored, while a PasswordFile is an error. An empty
    // variable counts as not set.
    if (auto file = ini.optional("PasswordFile")) {
        if (s.userName.empty()) ini.fail("UserName", "missing, but a PasswordFile is given");
        s.password = ReadPasswordFile(Resolve(*file, iniFile), ini.where("PasswordFile"));
    } else if (!s.userName.empty() && environmentPassword && !environmentPassword->empty()) {
        if (environmentPassword->size() > kMaxPassword ||
            environmentPassword->find('\0') != std::string::npos)
            throw MqttSettingsError(std::string("the environment variable ") + kPasswordVariable +
                                    " does not hold a usable password");
        s.password = *environmentPassword;
    }

    if (auto ca = ini.optional("CaFile")) {
        s.caFile = Resolve(*ca, iniFile);
        // Checked under the name resolved from the INI file, so that a message shows a path the
        // user can recognise; the canonical name replaces it only afterwards.
        CheckReadable(ini, "CaFile", s.caFile);
        s.caFile = Canonical(s.caFile);
    }
    const auto cert = ini.optional("CertFile");
    const auto key = ini.optional("KeyFile");
    // The steps below depend on fail not returning: past these two lines cert and key are either
    // both set or both missing, so the key can be dereferenced under the test for cert alone.
    if (cert && !key) ini.fail("KeyFile", "missing, but a CertFile is given");
    if (key && !cert) ini.fail("CertFile", "missing, but a KeyFile is given");
    if (cert && s.caFile.empty()) ini.fail("CaFile", "missing, but a CertFile is given");
    if (cert) {
        s.certFile = Resolve(*cert, iniFile);
        CheckReadable(ini, "CertFile", s.certFile);
        s.certFile = Canonical(s.certFile);
        // The key's own name: a link in its place is refused, not resolved.
        s.keyFile = Resolve(*key, iniFile);
        CheckKeyFile(ini, s.keyFile);
    }
    // Has to come after CaFile, because a CA file moves the default port from 1883 to 8883.
    s.port = ini.number("Port", 1, 65535, s.caFile.empty() ? 1883 : 8883);
    if (hosts) {
        std::vector<BrokerAddress> brokers;
        try {
            // With Port 1900, "h1,h2:1884" gives h1:1900 as the first broker and h2:1884 as the
            // failover. The port read above is only the default for entries, so the first entry's
            // own port may replace it below.
            brokers = ParseBrokerList(*hosts, s.port);
        } catch (const MqttSettingsError& e) {
            // Raised again through the reader, because ParseBrokerList does not know which file
            // and key the list came from.
            ini.fail("Hosts", e.what());
        }
        s.host = brokers.front().host;
        s.port = brokers.front().port;
        // A list of one entry leaves the failover empty, the same result as giving that broker
        // with Host and Port.
        s.failover.assign(brokers.begin() + 1, brokers.end());
    }
    s.connectTimeoutSeconds = ini.number("ConnectTimeout", 1, 600, 5);
    s.maxPayloadBytes =
        ini.number("MaxPayloadBytes", 1024, kLargestPayloadBytes, kDefaultMaxPayloadBytes);
    return s;
}

std::string SettingsDifference(const MqttSettings& a, const MqttSettings& b) {
    std::string out;
    // Joins the parts with "; " and adds nothing for equal values, so an empty result keeps
    // meaning that no difference was found.
    const auto differ = [&](const char* key, const std::string& x, const std::string& y) {
        if (x != y)
            out +=
                (out.empty() ? "" : "; ") + std::string(key) + " \"" + x + "\" and \"" + y + "\"";
    };
    // Compares the brokers as one text such as "h1:1883,h2:1883", so settings written with Host
    // and with Hosts agree when they lead to the same list.
    const auto list = [](const MqttSettings& s) {
        std::string text;
        for (const BrokerAddress& b : s.brokers())
            text += (text.empty() ? "" : ",") + b.host + ":" + std::to_string(b.port);
        return text;
    };
    differ("Host/Hosts/Port", list(a), list(b));
    differ("ClientId", a.clientId, b.clientId);
    differ("TopicPrefix", a.topicPrefix, b.topicPrefix);
    differ("UserName", a.userName, b.userName);
    // Kept out of differ, which would put both values into the text.
    if (a.password != b.password) out += std::string(out.empty() ? "" : "; ") + "the password";
    differ("CaFile", a.caFile, b.caFile);
    differ("CertFile", a.certFile, b.certFile);
    differ("KeyFile", a.keyFile, b.keyFile);
    differ("ConnectTimeout", std::to_string(a.connectTimeoutSeconds),
           std::to_string(b.connectTimeoutSeconds));
    differ("MaxPayloadBytes", std::to_string(a.maxPayloadBytes), std::to_string(b.maxPayloadBytes));
    // The defaulted comparison covers every member, so a member without a line above still yields
    // a non-empty text and unequal settings are not reported as equal.
    if (out.empty() && !(a == b)) out = "other keys";
    return out;
}

MqttSettings ReadMqttSettings(System& system, const std::string& iniFile) {
    std::string text;
    try {
        text = system.ReadSettingsFile(iniFile);
    } catch (const FileFault& e) {
        throw MqttSettingsError(iniFile + ", section [" + kSettingsSection + "]: the file " +
                                e.what());
    }
    std::optional<std::string> environment;
    // Copied at once, since the pointer from getenv may become stale when the environment changes.
    // An unset variable stays nullopt.
    if (const char* v = std::getenv(kPasswordVariable)) environment = v;
    return ParseMqttSettings(text, iniFile, environment);
}

}  // namespace ravonel::mqtt

#include "MqttSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "Topic.h"
#include "SectionReader.h"
#include "config/Profile.h"
#include "outside/System.h"

namespace ravonel::mqtt {

namespace {

constexpr std::size_t kMaxPassword = 65535;

using Reader = adapters::SectionReader<MqttSettingsError>;

std::string FolderOf(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string Resolve(const std::string& name, const std::string& iniFile) {
    if (!name.empty() && name.front() == '/') return name;
    return FolderOf(iniFile) + name;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::string ReadPasswordFile(const std::string& path, const std::string& where) {
    const auto fail = [&](const std::string& fault) -> std::string {
        throw MqttSettingsError(where + ": the password file \"" + path + "\" " + fault);
    };
    // Opened first and then examined, so that the checks hold for the file actually read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return fail(std::string("cannot be opened: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    if (st.st_uid != ::geteuid()) return fail("belongs to another user");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail("may be used by group or others (its mode must allow the owner only)");
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxPassword + 2) return fail("is too long for a password");
    }
    const auto lineEnd = text.find('\n');
    if (lineEnd != std::string::npos) text.erase(lineEnd);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return fail("holds no password");
    if (text.size() > kMaxPassword) return fail("is too long for a password");
    if (text.find('\0') != std::string::npos) return fail("holds a zero byte");
    return text;
}

MqttSettings ParseMqttSettings(std::string_view iniText, const std::string& iniFile,
                               const std::optional<std::string>& environmentPassword) {
    const Reader ini(iniText, iniFile, kSettingsSection);
    MqttSettings s;

    const std::string kind = ini.required("Kind");
    if (!EqualsNoCase(kind, "mqtt")) ini.fail("Kind", "\"" + kind + "\" is not mqtt");

    s.host = ini.required("Host");

    s.clientId = ini.required("ClientId");
    if (auto fault = TopicFault(s.clientId))
        ini.fail("ClientId", "\"" + s.clientId + "\" cannot be one topic level: " + *fault);
    if (s.clientId.find('/') != std::string::npos)
        ini.fail("ClientId", "\"" + s.clientId + "\" cannot be one topic level: it holds \"/\"");

    s.topicPrefix = ini.required("TopicPrefix");
    if (auto fault = TopicFault(s.topicPrefix))
        ini.fail("TopicPrefix", "\"" + s.topicPrefix + "\" cannot begin a topic: " + *fault);

    if (auto user = ini.optional("UserName")) s.userName = *user;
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
        if (::access(s.caFile.c_str(), R_OK) != 0)
            ini.fail("CaFile", "\"" + s.caFile + "\" cannot be read: " + std::strerror(errno));
    }
    s.port = ini.number("Port", 1, 65535, s.caFile.empty() ? 1883 : 8883);
    s.connectTimeoutSeconds = ini.number("ConnectTimeout", 1, 600, 5);
    return s;
}

MqttSettings ReadMqttSettings(System& system, const std::string& iniFile) {
    std::string text;
    try {
        text = system.ReadFile(iniFile);
    } catch (const std::exception& e) {
        throw MqttSettingsError(iniFile + ", section [" + kSettingsSection +
                                "]: the file cannot be read: " + e.what());
    }
    std::optional<std::string> environment;
    if (const char* v = std::getenv(kPasswordVariable)) environment = v;
    return ParseMqttSettings(text, iniFile, environment);
}

}  // namespace ravonel::mqtt

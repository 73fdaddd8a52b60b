// The [Metrics] section of the bridge's configuration: where the metrics and health
// endpoint listens, its TLS certificate and key, and who may read it.
//
//   [Metrics]
//   Listen     HOST:PORT of the endpoint; 127.0.0.1:9464 when missing, port 0 for a free
//              one ([::1]:9464 for an IPv6 address). Still read from [Bridge] when
//              [Metrics] does not give it.
//   CertFile   the server's certificate chain (PEM); with KeyFile the endpoint speaks HTTPS
//   KeyFile    the private key of CertFile's first certificate (PEM, not encrypted); not a link
//   UsersFile  lines "user:hash", each hash made by crypt(3) with yescrypt ($y$), bcrypt
//              ($2b$) or SHA-512 ($6$); with it every request must carry a user's basic
//              authentication. Blank lines and lines starting with '#' are skipped; not a link.
//
// Relative files are taken from the folder of the configuration file. Every file is read
// once at start as a settings file; one that is missing, not a regular file, larger than
// 1 MiB, empty or not of its form is refused there.
#pragma once

#include <string>
#include <vector>

namespace ravonel::bridge {

inline constexpr const char* kMetricsSection = "Metrics";
inline constexpr int kDefaultMetricsPort = 9464;

struct MetricsUser {
    std::string name;
    std::string hash;  // crypt(3) form: "$y$…", "$2b$…", "$6$…"
};

struct MetricsConfig {
    std::string host = "127.0.0.1";
    int port = kDefaultMetricsPort;
    // "FILE, section [S], key Listen": named when the address cannot be listened on.
    std::string listenWhere;
    std::string certPem;  // with keyPem: HTTPS; both empty: plain HTTP
    std::string keyPem;
    std::vector<MetricsUser> users;  // empty: no authentication
};

// The [Metrics] keys of the configuration `text` of `file`, with their files read and
// checked. Raises ConfigError.
MetricsConfig ReadMetricsConfig(const std::string& text, const std::string& file);

}  // namespace ravonel::bridge

/*
 * Reads the settings of the metrics endpoint and loads the files they name, so that a bad
 * certificate, key or user list ends the start with a message and not a later connection.
 * ReadMetricsConfig drives it: it settles the listen address, then the certificate pair, then the
 * users. The result holds the contents of the files, not their paths. Faults go through the
 * section reader's fail, which raises ConfigError, and the code after such a call relies on it not
 * returning.
 */
#include "MetricsConfig.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <memory>
#include <set>

#include "Config.h"
#include "SectionReader.h"
#include "outside/PosixFiles.h"

namespace ravonel::bridge {

namespace {

using Reader = adapters::SectionReader<ConfigError>;

// A settings file as every host reads one (a regular file of at most 1 MiB, opened so
// that a FIFO cannot hold the start), a secret not through a link. Raises ConfigError
// naming `key`.
std::string ReadSmallFile(const Reader& reader, const std::string& key, const std::string& path,
                          bool secret) {
    std::string bytes;
    try {
        bytes = ReadRegularFile(path, kMaxSettingsFileSize, secret ? Links::Refuse : Links::Follow);
    } catch (const FileFault& e) {
        reader.fail(key, path + ": the file " + e.what());
    }
    // Refused here so that an empty file gets a message of its own and not a parser's error.
    if (bytes.empty()) reader.fail(key, path + ": the file is empty");
    return bytes;
}

// The carriage return is in the set so that files with CRLF line ends read the same. A line of
// blanks gives an empty text, which ParseUsers skips.
std::string Trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// What crypt(3) has against `hash` as a user's hash, "" when nothing: it must name a
// method that is available and not legacy (DES, MD5, SHA-256), and hashing any password
// with it as the setting must give a hash of the same length (a whole hash, not a
// password in clear).
std::string HashFault(const std::string& hash) {
    const int check = ::crypt_checksalt(hash.c_str());
    if (check == CRYPT_SALT_INVALID || check == CRYPT_SALT_METHOD_DISABLED)
        return "not a crypt(3) hash of an available method";
    // crypt_data is a large structure, so it lives on the heap; make_unique also zeroes it, as
    // crypt_r needs before its first use.
    const auto data = std::make_unique<crypt_data>();
    const char* probe = ::crypt_r("probe", hash.c_str(), data.get());
    // Depending on the library's settings, a failure comes back as null or as a text that starts
    // with an asterisk.
    if (probe == nullptr || probe[0] == '*') return "not a crypt(3) hash of an available method";
    // A setting without its hash part is caught by length: "$6$salt" has 7 characters, but its
    // result has 94. The legacy check comes after this one, so a short password in clear that
    // passes for an old-style salt is told to be hashed.
    if (std::strlen(probe) != hash.size())
        return "not a whole crypt(3) hash (the password must be given hashed)";
    if (check == CRYPT_SALT_METHOD_LEGACY)
        return "a hash of a legacy method; use yescrypt ($y$), bcrypt ($2b$) or SHA-512 ($6$)";
    return "";
}

std::vector<MetricsUser> ParseUsers(const Reader& reader, const std::string& path,
                                    const std::string& text) {
    std::vector<MetricsUser> users;
    std::set<std::string> names;
    std::size_t start = 0;
    // The number counts blank and comment lines too, so a message names the line as an editor
    // shows it.
    for (int number = 1; start < text.size(); ++number) {
        const auto nl = text.find('\n', start);
        // Without a final line feed the length is npos, and substr takes the rest of the text.
        const std::string line =
            Trimmed(text.substr(start, nl == std::string::npos ? nl : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto fail = [&](const std::string& fault) {
            reader.fail("UsersFile", path + ", line " + std::to_string(number) + ": " + fault);
        };
        // The first colon divides the line, so a name cannot contain one. Only the ends of the
        // line were trimmed; a blank beside the colon stays part of the name or the hash.
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size())
            fail("not user:hash");
        MetricsUser u{line.substr(0, colon), line.substr(colon + 1)};
        for (const char c : u.name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                fail("the user name holds a control character");
        if (!names.insert(u.name).second) fail("user \"" + u.name + "\" is named twice");
        // Runs a full hash for each user, so a long list with costly methods lengthens the start.
        if (const std::string fault = HashFault(u.hash); !fault.empty())
            fail("user \"" + u.name + "\": " + fault);
        users.push_back(std::move(u));
    }
    if (users.empty()) reader.fail("UsersFile", path + ": names no user");
    return users;
}

// Borrows the string's bytes without copying, so the string must outlive the datum. The cast is
// needed because GnuTLS declares the pointer non-const even for input.
gnutls_datum_t Datum(const std::string& s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned>(s.size())};
}

// The certificate chain and its key as GnuTLS reads them, each fault naming its key.
void CheckTlsPair(const Reader& reader, const MetricsConfig& m) {
    const gnutls_datum_t cert = Datum(m.certPem);
    const gnutls_datum_t key = Datum(m.keyPem);
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    int r = gnutls_x509_crt_list_import2(&list, &count, &cert, GNUTLS_X509_FMT_PEM, 0);
    if (r < 0) reader.fail("CertFile", std::string("not a PEM certificate: ") + gnutls_strerror(r));
    // The import allocates both the array and each certificate in it, so both are released. The
    // parsed list served only as a check.
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);

    gnutls_x509_privkey_t parsed = nullptr;
    gnutls_x509_privkey_init(&parsed);
    r = gnutls_x509_privkey_import2(parsed, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    // Released before the result is tested, because fail leaves the function by an exception. The
    // credentials below follow the same order.
    gnutls_x509_privkey_deinit(parsed);
    if (r < 0)
        reader.fail("KeyFile",
                    std::string("not a PEM private key without password: ") + gnutls_strerror(r));

    // Certificate and key have each been parsed by now, so a failure here is reported as a
    // mismatch of the two. Checking them singly first lets each message name the right key.
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    r = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                             0);
    gnutls_certificate_free_credentials(credentials);
    if (r < 0)
        reader.fail("KeyFile",
                    std::string("does not fit the certificate of CertFile: ") + gnutls_strerror(r));
}

}  // namespace

MetricsConfig ReadMetricsConfig(const std::string& text, const std::string& file) {
    MetricsConfig m;
    const Reader metrics(text, file, kMetricsSection);
    const Reader bridge(text, file, kBridgeSection);

    const auto listen = metrics.optional("Listen");
    const auto formerListen = bridge.optional("Listen");
    if (listen && formerListen)
        bridge.fail("Listen",
                    std::string("given in [") + kMetricsSection + "] too; keep the one there");
    // With no Listen in either section this is the [Metrics] reader, so listenWhere points there.
    // Host and port then keep their defaults.
    const Reader& listenReader = formerListen ? bridge : metrics;
    m.listenWhere = listenReader.where("Listen");
    if (listen || formerListen)
        ParseListen(listen ? *listen : *formerListen, m.listenWhere, m.host, m.port);

    const auto certFile = metrics.optional("CertFile");
    const auto keyFile = metrics.optional("KeyFile");
    // Each message is raised on the key that is absent, not on the one that was given.
    if (certFile && !keyFile) metrics.fail("KeyFile", "missing; CertFile needs its key");
    if (keyFile && !certFile) metrics.fail("CertFile", "missing; KeyFile needs its certificate");
    if (certFile) {
        m.certPem = ReadSmallFile(metrics, "CertFile", Beside(file, *certFile), false);
        // The key and the user list are read as secrets, which refuses a symbolic link; the
        // certificate may be one.
        m.keyPem = ReadSmallFile(metrics, "KeyFile", Beside(file, *keyFile), true);
        CheckTlsPair(metrics, m);
    }
    if (const auto usersFile = metrics.optional("UsersFile")) {
        const std::string path = Beside(file, *usersFile);
        m.users = ParseUsers(metrics, path, ReadSmallFile(metrics, "UsersFile", path, true));
    }
    return m;
}

}  // namespace ravonel::bridge

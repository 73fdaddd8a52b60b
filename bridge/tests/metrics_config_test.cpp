// The [Metrics] section: Listen where it is given, and every file it names read once at
// start, refused with one message naming the file, the section and the key.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Broker.h"
#include "Config.h"
#include "MetricsConfig.h"

namespace {

namespace fs = std::filesystem;
using namespace ravonel::bridge;
using ravonel::mqtt::testing::TestCertificates;

// Calls ReadMetricsConfig with configuration text and checks either the fields it returns or the
// start of the ConfigError it throws. The users files are built from crypt(3) hashes made at run
// time with random salts, so expected values are kept in variables and not written out. One
// temporary folder and one set of certificates serve the whole suite: files left by one case are
// still there for the next, and a case that needs other content must write it before it reads.
std::string Hash(const std::string& prefix, const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (::crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
    auto data = std::make_unique<crypt_data>();
    const char* hash = ::crypt_r(password.c_str(), salt, data.get());
    return hash == nullptr ? "" : hash;
}

// Its state is static, because it is set up once for the suite, before any test object exists.
// Tests share the folder and must not rely on a file being absent unless they remove it.
class MetricsConfigTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An array and not a pointer, since mkdtemp fills in the X's in place.
        char pattern[] = "/tmp/ravonel-metrics-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        certs_ = std::make_unique<TestCertificates>(dir_.string());
    }
    static void TearDownTestSuite() {
        // Static objects would otherwise live until the program ends, so the certificates are
        // released here, before their folder is removed.
        certs_.reset();
        fs::remove_all(dir_);
    }

    // Overwrites a file of that name, which lets successive cases reuse "users". The temporary
    // stream is closed at the end of its statement, before the text is read back.
    static void write(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }
    // No such file is ever written: the text is passed in directly, and the path serves to find
    // relative names and to start the messages.
    static std::string file() { return (dir_ / "bridge.ini").string(); }
    static MetricsConfig read(const std::string& text) { return ReadMetricsConfig(text, file()); }

    static fs::path dir_;
    static std::unique_ptr<TestCertificates> certs_;
};

// Static members need these definitions outside the class; both stay empty until SetUpTestSuite
// fills them.
fs::path MetricsConfigTest::dir_;
std::unique_ptr<TestCertificates> MetricsConfigTest::certs_;

TEST_F(MetricsConfigTest, ReadsListenWhereGivenAndTheFilesItNames) {
    // Without a [Metrics] section the defaults apply, and listenWhere still names [Metrics], as
    // the place where the key would belong.
    MetricsConfig m = read("[Bridge]\nMachines=M1\n");
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.port, kDefaultMetricsPort);
    EXPECT_EQ(m.listenWhere, file() + ", section [Metrics], key Listen");
    EXPECT_TRUE(m.certPem.empty());
    EXPECT_TRUE(m.users.empty());

    // A Listen key in [Bridge] is used when [Metrics] has none, and listenWhere follows it, so
    // that a later message points to the right section. The brackets around the IPv6 address are
    // not part of the host.
    m = read("[Bridge]\nListen=[::1]:9000\n");
    EXPECT_EQ(m.host, "::1");
    EXPECT_EQ(m.port, 9000);
    EXPECT_EQ(m.listenWhere, file() + ", section [Bridge], key Listen");

    const std::string alice = Hash("$2b$", "a"), bob = Hash("$y$", "b"), carol = Hash("$6$", "c");
    // Mixes what an edited file may contain: a comment, a blank line, a \r\n ending, blanks around
    // an entry and a last line without newline.
    write("users", "# readers\n\nalice:" + alice + "\r\n  bob:" + bob + "  \ncarol:" + carol);
    // The certificate paths are absolute, while "users" is relative and found in the folder of
    // file().
    m = read("[Metrics]\nListen=0.0.0.0:0\nCertFile=" + certs_->brokerCert +
             "\nKeyFile=" + certs_->brokerKey + "\nUsersFile=users\n");
    EXPECT_EQ(m.host, "0.0.0.0");
    EXPECT_EQ(m.port, 0);
    EXPECT_NE(m.certPem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(m.keyPem.find("PRIVATE KEY"), std::string::npos);
    // An ASSERT, because the lines below index into the vector and would read past its end if a
    // user were missing.
    ASSERT_EQ(m.users.size(), 3u);
    EXPECT_EQ(m.users[0].name, "alice");
    // An exact match, so the \r after this hash and the blanks after bob's must have been cut off.
    EXPECT_EQ(m.users[0].hash, alice);
    EXPECT_EQ(m.users[1].name, "bob");
    EXPECT_EQ(m.users[1].hash, bob);
    EXPECT_EQ(m.users[2].hash, carol);
}

TEST_F(MetricsConfigTest, RefusesWhatItCannotUseNamingTheFileSectionAndKey) {
    const std::string cert = certs_->brokerCert, key = certs_->brokerKey;
    const std::string tls = "CertFile=" + cert + "\nKeyFile=" + key + "\n";
    // One valid hash shared by the cases below. A bcrypt hash has 60 characters, so the case that
    // cuts off five leaves 55, with the method still recognizable but the hash not whole.
    const std::string bcrypt = Hash("$2b$", "x");
    const std::string where = file() + ", section [Metrics], key ";
    const std::string users = (dir_ / "users").string();
    struct Case {
        const char* what;
        // Runs just before the text is read, not when the table is built, so that several cases
        // can each put their own content into "users".
        std::function<void()> prepare;
        std::string metrics;
        // The start of the message only. Entries that end in ": " or "larger than " leave open the
        // reason or number that follows.
        std::string expect;
    };
    // Paths and keys are checked in several layers: first that both halves of the certificate pair
    // are given, then what kind of file each name leads to, then size and content. The 2 MiB file
    // is 2 << 20, or 2097152, characters of a single comment, so it is refused for its size and
    // not for a bad line.
    const std::vector<Case> cases = {
        {"Listen in both sections", [] {}, "Listen=127.0.0.1:1\n[Bridge]\nListen=127.0.0.1:2\n",
         file() + ", section [Bridge], key Listen: given in [Metrics] too"},
        {"a bad Listen", [] {}, "Listen=9464\n", where + "Listen: \"9464\" is not HOST:PORT"},
        {"CertFile without KeyFile", [] {}, "CertFile=" + cert + "\n",
         where + "KeyFile: missing; CertFile needs its key"},
        {"KeyFile without CertFile", [] {}, "KeyFile=" + key + "\n",
         where + "CertFile: missing; KeyFile needs its certificate"},
        {"a missing certificate", [] {}, "CertFile=nothing.pem\nKeyFile=" + key + "\n",
         where + "CertFile: " + (dir_ / "nothing.pem").string() + ": the file is missing"},
        {"a folder as certificate", [] { fs::create_directories(dir_ / "folder"); },
         "CertFile=folder\nKeyFile=" + key + "\n",
         where + "CertFile: " + (dir_ / "folder").string() + ": the file is a directory"},
        {"a FIFO as key", [] { ::mkfifo((dir_ / "fifo").c_str(), 0600); },
         "CertFile=" + cert + "\nKeyFile=fifo\n",
         where + "KeyFile: " + (dir_ / "fifo").string() + ": the file is a FIFO"},
        {"a device as users file", [] {}, "UsersFile=/dev/zero\n",
         where + "UsersFile: /dev/zero: the file is a device, not a regular file"},
        {"a link as key",
         [&] {
             // create_symlink throws when the name exists, while removing an absent file does no
             // harm.
             fs::remove(dir_ / "key-link");
             fs::create_symlink(key, dir_ / "key-link");
         },
         "CertFile=" + cert + "\nKeyFile=key-link\n",
         where + "KeyFile: " + (dir_ / "key-link").string() + ": the file is a symbolic link"},
        {"a link as users file",
         [&] {
             // The link leads to a users file that is valid in itself, so the link is the one
             // thing left to refuse.
             write("users", "alice:" + bcrypt + "\n");
             fs::remove(dir_ / "users-link");
             fs::create_symlink(users, dir_ / "users-link");
         },
         "UsersFile=users-link\n", where + "UsersFile: " + (dir_ / "users-link").string() + ": "},
        {"a 2 MiB users file", [] { write("users", std::string(2 << 20, '#')); },
         "UsersFile=users\n", where + "UsersFile: " + users + ": the file is larger than "},
        {"an empty users file", [] { write("users", ""); }, "UsersFile=users\n",
         where + "UsersFile: " + users + ": the file is empty"},
        {"a users file of comments", [] { write("users", "# none\n\n"); }, "UsersFile=users\n",
         where + "UsersFile: " + users + ": names no user"},
        {"a line without hash", [&] { write("users", "alice:" + bcrypt + "\nbob\n"); },
         "UsersFile=users\n", where + "UsersFile: " + users + ", line 2: not user:hash"},
        {"a user named twice", [&] { write("users", "a:" + bcrypt + "\na:" + bcrypt + "\n"); },
         "UsersFile=users\n",
         where + "UsersFile: " + users + ", line 2: user \"a\" is named twice"},
        {"a password in clear", [] { write("users", "alice:secret\n"); }, "UsersFile=users\n",
         where + "UsersFile: " + users + ", line 1: user \"alice\": not a whole crypt(3) hash"},
        {"a hash of no method", [] { write("users", "alice:$9$abc$def\n"); }, "UsersFile=users\n",
         where + "UsersFile: " + users +
             ", line 1: user \"alice\": not a crypt(3) hash of an available method"},
        {"an MD5 hash", [] { write("users", "alice:$1$7elqfO/Y$stWLxn9o/KRTc2kmij.ji.\n"); },
         "UsersFile=users\n",
         where + "UsersFile: " + users + ", line 1: user \"alice\": a hash of a legacy method"},
        {"a cut bcrypt hash",
         [&] { write("users", "alice:" + bcrypt.substr(0, bcrypt.size() - 5) + "\n"); },
         "UsersFile=users\n",
         where + "UsersFile: " + users + ", line 1: user \"alice\": not a whole crypt(3) hash"},
        {"a certificate that is none", [] { write("bad.pem", "not a certificate\n"); },
         "CertFile=bad.pem\nKeyFile=" + key + "\n", where + "CertFile: not a PEM certificate: "},
        {"a key that is none", [] { write("bad.key", "not a key\n"); },
         "CertFile=" + cert + "\nKeyFile=bad.key\n",
         where + "KeyFile: not a PEM private key without password: "},
        {"the key of another certificate", [] {},
         "CertFile=" + cert + "\nKeyFile=" + certs_->clientKey + "\n",
         where + "KeyFile: does not fit the certificate of CertFile: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        // Opening a FIFO that has no writer can block, and /dev/zero never ends. The time limit
        // shows that such files are refused by their kind, without an attempt to read them
        // through.
        const auto begin = std::chrono::steady_clock::now();
        try {
            read("[Metrics]\n" + c.metrics);
            // Records the failure without leaving the loop, so the remaining cases still run. An
            // exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // rfind from position 0 matches at the start alone, so the message must begin with the
            // file, section and key.
            EXPECT_EQ(std::string(e.what()).rfind(c.expect, 0), 0u) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    }
}

}  // namespace

#include "ClientSession.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace ravonel::mqtt {

namespace {

constexpr int kQos = 1;

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// An encrypted key cannot be opened: the bridge has no terminal to ask on.
int NoKeyPassword(char*, int, int, void*) {
    return 0;
}

// The check of a broker's certificate, made by the client's TLS context of the session
// (`arg`): OpenSSL checks the chain against CaFile and that the certificate names the
// host (or address) the attempt is for, and what it found is kept for the attempt's
// reason. The check is OpenSSL's own from end to end, with its default callback in place
// of the library's, so that its finding is the reason.
int CheckBrokerCertificate(X509_STORE_CTX* store, void* arg) {
    auto* check = static_cast<CertificateCheck*>(arg);
    if (check == nullptr || check->host.empty()) return 0;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, check->host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, check->host.c_str(), check->host.size()) != 1)
        return 0;
    X509_STORE_CTX_set_verify_cb(store, [](int ok, X509_STORE_CTX*) { return ok; });
    const int ok = X509_verify_cert(store);
    check->error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
    return ok;
}

// The reason of a refused broker certificate, with OpenSSL's own, or nothing when it was
// not refused.
std::string CertificateFault(const CertificateCheck& check) {
    const std::string& host = check.host;
    const long e = check.error;
    if (e == X509_V_OK) return {};
    const std::string openssl = X509_verify_cert_error_string(e);
    if (e == X509_V_ERR_HOSTNAME_MISMATCH || e == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return "TLS: the broker's certificate does not name the host \"" + host + "\" (" + openssl +
               ")";
    if (e == X509_V_ERR_CERT_HAS_EXPIRED || e == X509_V_ERR_CERT_NOT_YET_VALID)
        return "TLS: the broker's certificate is not valid now (" + openssl +
               "); check its dates and the clock";
    return "TLS: the broker's certificate is not trusted (" + openssl +
           "); is CaFile the broker's authority?";
}

// OpenSSL's reason in a line of the library's log: the text after its last "::", as in
// "OpenSSL Error[0]: error:0A000415:SSL routines::sslv3 alert certificate expired".
std::string OpenSslReason(const std::string& line) {
    const auto colons = line.rfind("::");
    return colons == std::string::npos ? line : line.substr(colons + 2);
}

// The reason of a handshake that the broker ended, from OpenSSL's account of it.
std::string HandshakeFault(const std::string& line) {
    const std::string reason = OpenSslReason(line);
    if (line.find("certificate required") != std::string::npos)
        return "TLS: the broker asks for a client certificate (CertFile, KeyFile) (" + reason + ")";
    if (line.find("alert certificate expired") != std::string::npos)
        return "TLS: the broker refused the bridge's certificate: it has expired (CertFile) (" +
               reason + ")";
    if (line.find("alert unknown ca") != std::string::npos ||
        line.find("alert bad certificate") != std::string::npos ||
        line.find("alert certificate unknown") != std::string::npos)
        return "TLS: the broker refused the bridge's certificate (CertFile, KeyFile) (" + reason +
               ")";
    return "TLS handshake failed: " + line;
}

}  // namespace

// Read on the thread that made the call, before anything else can change errno.
std::string ResultText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

ClientSession::ClientSession(MqttSettings settings, std::string willTopic, std::string willPayload)
    : settings_(std::move(settings)),
      willTopic_(std::move(willTopic)),
      willPayload_(std::move(willPayload)) {
    InitLibrary();
}

ClientSession::~ClientSession() {
    if (client_ != nullptr) mosquitto_destroy(client_);
}

void ClientSession::beginAttempt(const BrokerAddress& broker) {
    refusal_.reset();
    tlsReason_.clear();
    certificate_.host = broker.host;
    certificate_.error = X509_V_OK;
}

std::optional<AttemptFailure> ClientSession::create(void* owner, const ClientCallbacks& callbacks) {
    if (client_ != nullptr) mosquitto_destroy(client_);
    client_ = nullptr;
    mosquitto* m = mosquitto_new(settings_.clientId.c_str(), true, owner);
    auto failure = configure(m, callbacks);
    if (!failure)
        client_ = m;
    else if (m != nullptr)
        mosquitto_destroy(m);
    return failure;
}

std::optional<AttemptFailure> ClientSession::configure(mosquitto* m,
                                                       const ClientCallbacks& callbacks) {
    if (m == nullptr)
        return AttemptFailure{error::kConnection,
                              std::string("no client: ") + std::strerror(errno)};
    mosquitto_threaded_set(m, true);
    mosquitto_connect_callback_set(m, callbacks.connected);
    mosquitto_disconnect_callback_set(m, callbacks.disconnected);
    mosquitto_message_callback_set(m, callbacks.message);
    mosquitto_publish_callback_set(m, callbacks.published);
    mosquitto_subscribe_callback_set(m, callbacks.subscribed);
    mosquitto_log_callback_set(m, callbacks.logged);
    const auto check = [](int rc, const char* what) -> std::optional<AttemptFailure> {
        if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
        return AttemptFailure{error::kConnection, std::string(what) + ": " + ResultText(rc)};
    };
    // Small packets go out at once: on a connection that many controls share, a
    // subscription or an acknowledgement must not wait for the peer's delayed
    // acknowledgement of the one before.
    if (auto f = check(mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY")) return f;
    if (!settings_.userName.empty())
        if (auto f = check(mosquitto_username_pw_set(
                               m, settings_.userName.c_str(),
                               settings_.password.empty() ? nullptr : settings_.password.c_str()),
                           "the login cannot be set"))
            return f;
    if (!settings_.caFile.empty()) {
        // A context of our own, so that the certificate check reports its finding;
        // the library applies CaFile, CertFile and KeyFile to it.
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context == nullptr)
            return AttemptFailure{error::kConnection, "TLS cannot be set up: no TLS context"};
        SSL_CTX_set_cert_verify_callback(context, &CheckBrokerCertificate, &certificate_);
        const int rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, context);
        SSL_CTX_free(context);  // the client holds its own reference
        if (auto f = check(rc, "TLS cannot be set up"); f) return f;
        if (auto f = check(mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1),
                           "TLS cannot be set up"))
            return f;
    }
    if (!settings_.caFile.empty())
        if (auto f = check(
                mosquitto_tls_set(m, settings_.caFile.c_str(), nullptr,
                                  settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                                  settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(),
                                  &NoKeyPassword),
                "TLS cannot be set up (CaFile, CertFile, KeyFile)"))
            return f;
    return check(mosquitto_will_set(m, willTopic_.c_str(), static_cast<int>(willPayload_.size()),
                                    willPayload_.data(), kQos, true),
                 "the last will cannot be set");
}

std::optional<std::string> ClientSession::connect(const BrokerAddress& broker,
                                                  int keepAliveSeconds) {
    if (client_ == nullptr) return std::string("no client");
    const int rc =
        mosquitto_connect_async(client_, broker.host.c_str(), broker.port, keepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
    return ResultText(rc);
}

std::string ClientSession::closedWithoutAnswer() const {
    return settings_.caFile.empty() ? "the broker closed the connection without an answer (a "
                                      "broker that speaks TLS needs CaFile)"
                                    : "the broker closed the connection without an answer";
}

void ClientSession::loginAnswered(int rc) {
    if (rc == 0) return;
    // The user, never the password.
    const std::string who = settings_.userName.empty() ? std::string(" without a user name")
                                                       : " of user \"" + settings_.userName + "\"";
    refusal_ = "the broker refused the login" + who + ": " + mosquitto_connack_string(rc);
}

void ClientSession::logged(int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    const std::string line = text;
    if (line.find("OpenSSL") == std::string::npos &&
        line.find("certificate") == std::string::npos && line.find("TLS") == std::string::npos)
        return;
    if (line.find("certificate required") != std::string::npos || tlsReason_.empty()) {
        tlsReason_ = HandshakeFault(line);
        return;
    }
    tlsReason_ += "; " + line;
}

std::optional<AttemptFailure> ClientSession::refusal() const {
    if (!refusal_) return std::nullopt;
    return AttemptFailure{error::kRefused, *refusal_, error::kRefused};
}

// Wherever the handshake ended: in the connection call or in the loop after it.
AttemptFailure ClientSession::failed(std::string text) const {
    if (auto refused = refusal()) return *refused;
    std::string certificate = CertificateFault(certificate_);
    if (!certificate.empty())
        return AttemptFailure{error::kConnection, std::move(certificate), error::kTls};
    if (!tlsReason_.empty()) return AttemptFailure{error::kConnection, tlsReason_, error::kTls};
    // A broker that refuses the bridge's certificate after the handshake (TLS 1.3) sends
    // its alert and closes at once; when the close overtakes the alert, the library sees a
    // broken TLS stream with no reason.
    if (!settings_.caFile.empty() &&
        (text == std::strerror(EPROTO) || text == std::strerror(ECONNRESET)))
        return AttemptFailure{error::kConnection,
                              "TLS: the broker ended the connection during or right after the "
                              "handshake without its reason (" +
                                  text +
                                  "); does it refuse the bridge's certificate (CertFile, "
                                  "KeyFile)?",
                              error::kTls};
    return AttemptFailure{error::kConnection, std::move(text)};
}

}  // namespace ravonel::mqtt

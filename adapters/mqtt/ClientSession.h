// The client session of a broker connection: one libmosquitto client at a time, made for
// an attempt with the settings' login, TLS and last will, and the outcome of its
// connection with the exact reason (a refused login, OpenSSL's finding on the broker's
// certificate, the broker's account of a failed handshake, or the library's text).
//
// The client is its owner's to guard; the reasons of an attempt are set from the
// library's callbacks and read by the owner, under the owner's state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MqttError.h"
#include "MqttSettings.h"

struct mosquitto;
struct mosquitto_message;

namespace ravonel::mqtt {

// The text of a library result; for a failed system call the system's own text.
std::string ResultText(int rc);

// How an attempt ended when it did not connect: the error and the report it makes
// (kLost, kRefused or kTls).
struct AttemptFailure {
    std::int32_t number = error::kConnection;
    std::string reason;
    std::int32_t report = error::kLost;
};

// The owner's callbacks, each with the owner as `obj`.
struct ClientCallbacks {
    void (*connected)(mosquitto*, void* obj, int rc);
    void (*disconnected)(mosquitto*, void* obj, int rc);
    void (*message)(mosquitto*, void* obj, const mosquitto_message*);
    void (*published)(mosquitto*, void* obj, int mid);
    void (*subscribed)(mosquitto*, void* obj, int mid, int count, const int* granted);
    void (*logged)(mosquitto*, void* obj, int level, const char* text);
};

struct CertificateCheck {
    std::string host;
    long error = 0;  // X509_V_OK
};

class ClientSession {
  public:
    ClientSession(MqttSettings settings, std::string willTopic, std::string willPayload);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // The client of the attempt under way or of the standing connection; null before
    // the first attempt.
    mosquitto* client() const { return client_; }

    // An attempt on `broker` begins: no reason of an earlier one counts, and the broker's
    // certificate is checked against its host. Under the state lock, with no client
    // running.
    void beginAttempt(const BrokerAddress& broker);

    // Replaces the client by a new one with the login, TLS and the last will, the
    // callbacks going to `owner`; nothing when it is ready.
    std::optional<AttemptFailure> create(void* owner, const ClientCallbacks& callbacks);
    // Asks the new client to connect without waiting for the broker; the library's text
    // when it cannot.
    std::optional<std::string> connect(const BrokerAddress& broker, int keepAliveSeconds);
    // What the library's text means when the broker closed the connection unanswered.
    std::string closedWithoutAnswer() const;

    // From the callbacks, under the state lock: the broker's answer to the login, and a
    // line of the library's log (its account of a failed TLS handshake).
    void loginAnswered(int rc);
    void logged(int level, const char* text);

    // Under the state lock: the broker refused the login.
    std::optional<AttemptFailure> refusal() const;
    // Under the state lock, on the thread of the attempt: why it failed, the library's
    // `text` unless the broker refused the login or the TLS handshake failed.
    AttemptFailure failed(std::string text) const;

  private:
    std::optional<AttemptFailure> configure(mosquitto* m, const ClientCallbacks& callbacks);

    const MqttSettings settings_;
    const std::string willTopic_;
    const std::string willPayload_;
    // The host the broker's certificate must name and what OpenSSL found; written by the
    // client's handshake, read once the attempt failed.
    CertificateCheck certificate_;
    mosquitto* client_ = nullptr;
    std::optional<std::string> refusal_;
    std::string tlsReason_;
};

}  // namespace ravonel::mqtt

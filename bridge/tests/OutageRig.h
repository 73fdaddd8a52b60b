// The outage rig of the signal tests: a broker (open, with logins or with TLS), one
// stand-in machine on it whose PLC the client under test reaches through a forwarder (or
// directly, on a port that refuses), and the client's [DataServer] section for each kind
// of broker. The bridge's and the headless panel's signal tests both stand on it; each
// starts its own client.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Broker.h"
#include "Child.h"
#include "Rig.h"

namespace ravonel::bridge::testing {

inline constexpr const char* kPrefix = "plant/line1";
inline constexpr const char* kMachinePassword = "the machine's password";

enum class Broker_ { Open, Login, Tls };

class OutageRig {
  public:
    // `client` is the client's user on a broker with logins, `password` its password.
    OutageRig(std::string client, std::string password)
        : client_(std::move(client)), password_(std::move(password)) {}

    void makeWork(const char* name) {
        std::string pattern = "/tmp/" + std::string(name) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) work_ = pattern;
    }
    // Ends what the rig started; the client must be gone first.
    void clear() {
        if (machine_ && machine_->pid() > 0) ::kill(machine_->pid(), SIGCONT);
        machine_.reset();
        plc_.reset();
        broker_.reset();
        certs_.reset();
        std::error_code ec;
        if (!work_.empty()) std::filesystem::remove_all(work_, ec);
    }

    void startBroker(Broker_ kind) {
        kind_ = kind;
        mqtt::testing::BrokerOptions o;
        if (kind == Broker_::Login) o.users = {{client_, password_}, {"machine", kMachinePassword}};
        machineBrokerPort_ = 0;
        if (kind == Broker_::Tls) {
            std::filesystem::create_directories(work_ / "certs");
            certs_ = std::make_unique<mqtt::testing::TestCertificates>((work_ / "certs").string());
            o.tls = certs_.get();
            // A plain listener beside the TLS one, for the machine.
            machineBrokerPort_ = ravonel::testing::FreePort();
            o.config = {"listener " + std::to_string(machineBrokerPort_) + " 127.0.0.1"};
        }
        broker_ = std::make_unique<mqtt::testing::Broker>(o);
        if (machineBrokerPort_ == 0) machineBrokerPort_ = broker_->port();
    }

    // The stand-in machine: its PLC on `modbusPort` (0: a free one), its server side on
    // the broker with a new record every second. Sets modbusPort_; a failure is a test
    // failure.
    void startMachine(int modbusPort) {
        machine_ = std::make_unique<ravonel::testing::Child>();
        std::vector<std::string> args = {RAVONEL_MACHINE,
                                         "--tag-file",
                                         (work_ / "M1.tags").string(),
                                         "--designation",
                                         "M1",
                                         "--client-id",
                                         "machine-M1",
                                         "--modbus-port",
                                         std::to_string(modbusPort),
                                         "--broker-port",
                                         std::to_string(machineBrokerPort_),
                                         "--prefix",
                                         kPrefix,
                                         "--publish-every",
                                         "1",
                                         "--offer-every",
                                         "2",
                                         "--ack-after",
                                         "0",
                                         "--seconds",
                                         "300"};
        if (kind_ == Broker_::Login) {
            args.insert(args.end(), {"--broker-user", "machine"});
            ::setenv("RAVONEL_MQTT_PASSWORD", kMachinePassword, 1);
        }
        machine_->start(args);
        ::unsetenv("RAVONEL_MQTT_PASSWORD");
        const auto modbus = machine_->waitFor("modbus 127.0.0.1:", 10000);
        ASSERT_TRUE(modbus) << machine_->output();
        ASSERT_TRUE(machine_->waitFor("server status 1", 10000)) << machine_->output();
        modbusPort_ = std::atoi(modbus->c_str() + modbus->rfind(':') + 1);
    }

    // The forwarder in front of the PLC, unless the PLC is reached directly.
    void placeForwarder() {
        if (!plc_ && throughForwarder_)
            plc_ = std::make_unique<mqtt::testing::Forwarder>(modbusPort_);
    }

    // The client's [DataServer] section (with `wrong` a wrong password or the other
    // authority's certificate); the password goes into M1/password, named as
    // `passwordFile` says.
    std::string serverSection(bool wrong, const std::string& passwordFile) const {
        std::string server = "[DataServer]\nKind=mqtt\nClientId=" + client_ +
                             "-M1\nTopicPrefix=" + std::string(kPrefix) + "\nConnectTimeout=2\n";
        if (kind_ == Broker_::Tls) {
            server += "Host=localhost\nPort=" + std::to_string(broker_->port()) +
                      "\nCaFile=" + (wrong ? certs_->otherCa : certs_->ca) + "\n";
        } else {
            server += "Host=127.0.0.1\nPort=" + std::to_string(broker_->port()) + "\n";
        }
        if (kind_ == Broker_::Login) {
            const std::filesystem::path pw = work_ / "M1" / "password";
            Write(pw, (wrong ? std::string("not the password") : password_) + "\n");
            ::chmod(pw.c_str(), 0600);
            server += "UserName=" + client_ + "\nPasswordFile=" + passwordFile + "\n";
        }
        return server;
    }

    // Where the client reaches the PLC.
    int plcPort() const { return plc_ ? plc_->port() : modbusPort_; }

    std::string client_;
    std::string password_;
    std::filesystem::path work_;
    Broker_ kind_ = Broker_::Open;
    std::unique_ptr<mqtt::testing::TestCertificates> certs_;
    std::unique_ptr<mqtt::testing::Broker> broker_;
    int machineBrokerPort_ = 0;
    std::unique_ptr<ravonel::testing::Child> machine_;
    int modbusPort_ = 0;
    std::unique_ptr<ravonel::testing::RefusingPort> refusing_;
    std::unique_ptr<mqtt::testing::Forwarder> plc_;
    bool throughForwarder_ = true;
};

}  // namespace ravonel::bridge::testing

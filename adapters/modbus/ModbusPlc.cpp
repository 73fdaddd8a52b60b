#include "ModbusPlc.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "outside/Error.h"

namespace ravonel::modbus {

namespace {

using Clock = std::chrono::steady_clock;

// After a time-out the channel sends nothing for this long: every call fails at once, so
// that a server which stopped answering costs one time-out a second, not one a request.
constexpr auto kQuietAfterTimeout = std::chrono::seconds(1);

// The causes that tell of a connection the server has closed or reset.
bool Broken(int code) {
    return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN;
}

}  // namespace

struct ModbusPlc::Channel {
    ChannelSettings settings;
    modbus_t* context = nullptr;
    bool connected = false;
    // No request goes out before this time (the last time-out and a pause after it).
    Clock::time_point quietUntil{};

    std::string peer() const { return settings.host + ":" + std::to_string(settings.port); }

    void close() {
        if (context != nullptr) {
            if (connected) modbus_close(context);
            modbus_free(context);
        }
        context = nullptr;
        connected = false;
    }

    // The error of the failed operation (errno as libmodbus left it) for the variable.
    // A broken exchange closes the connection, so that the next use opens a new one.
    Error failure(const std::string& name, const std::string& doing, int code) {
        std::int32_t number = error::kConnection;
        std::string cause;
        if (code == ETIMEDOUT || code == EAGAIN || code == EINPROGRESS) {
            number = error::kTimeout;
            cause = "no answer from " + peer() + " within " +
                    std::to_string(settings.responseTimeoutMs) + " ms";
        } else if (code == ECONNREFUSED) {
            cause = "the connection to " + peer() + " was refused";
        } else if (code >= EMBXILFUN && code <= EMBXGTAR) {
            number = error::kException;
            cause = "the server " + peer() + " refused the request: " + modbus_strerror(code);
        } else if (code > EMBXGTAR && code < EMBXGTAR + 16) {
            number = error::kProtocol;
            cause =
                "the answer of " + peer() + " does not fit the request: " + modbus_strerror(code);
        } else {
            cause = "the connection to " + peer() + " failed: " + modbus_strerror(code);
        }
        // An exception answer leaves the connection in order; anything else may leave a
        // late answer on the way, so the connection is dropped.
        if (number != error::kException) close();
        if (number == error::kTimeout) quietUntil = Clock::now() + kQuietAfterTimeout;
        return Error(number, name + ": " + doing + ": " + cause, kSource);
    }

    void open(const std::string& name, const char* doing) {
        if (connected) return;
        if (Clock::now() < quietUntil)
            throw Error(error::kTimeout,
                        name + ": " + doing + ": not sent: " + peer() +
                            " did not answer the last request within " +
                            std::to_string(settings.responseTimeoutMs) +
                            " ms; it is asked again at most once a second",
                        kSource);
        close();
        const std::string port = std::to_string(settings.port);
        context = modbus_new_tcp_pi(settings.host.c_str(), port.c_str());
        if (context == nullptr)
            throw Error(error::kConnection,
                        name + ": " + doing + ": cannot set up a connection to " + peer() + ": " +
                            modbus_strerror(errno),
                        kSource);
        const int ms = std::max(1, settings.responseTimeoutMs);
        if (modbus_set_slave(context, settings.unitId) == -1 ||
            modbus_set_response_timeout(context, static_cast<std::uint32_t>(ms / 1000),
                                        static_cast<std::uint32_t>(ms % 1000) * 1000) == -1) {
            const int code = errno;
            close();
            throw Error(error::kConnection,
                        name + ": " + doing + ": cannot set up a connection to " + peer() + ": " +
                            modbus_strerror(code),
                        kSource);
        }
        if (modbus_connect(context) == -1) throw failure(name, doing, errno);
        connected = true;
    }

    // One request over the channel's connection, opened when needed; `request` answers
    // what libmodbus answered, `expected` when it succeeded. A connection kept from an
    // earlier call may have been closed by the server in the meantime (a restart, an idle
    // limit): when it turns out broken, the request goes once more over a new connection.
    // Reading or writing the same holding registers again does no harm.
    template <class Request>
    void exchange(const std::string& name, const char* doing, int expected, Request request) {
        const bool kept = connected;
        open(name, doing);
        int rc = request(context);
        if (rc == expected) return;
        int code = rc == -1 ? errno : EMBBADDATA;
        if (kept && Broken(code)) {
            close();
            open(name, doing);
            rc = request(context);
            if (rc == expected) return;
            code = rc == -1 ? errno : EMBBADDATA;
        }
        throw failure(name, doing, code);
    }
};

ModbusPlc::ModbusPlc(std::vector<ChannelSettings> channels) {
    for (ChannelSettings& s : channels) {
        auto channel = std::make_unique<Channel>();
        channel->settings = std::move(s);
        channels_.push_back(std::move(channel));
    }
}

ModbusPlc::~ModbusPlc() {
    for (auto& channel : channels_) channel->close();
}

namespace {

bool SameChannel(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

ModbusPlc::Found ModbusPlc::Find(const std::string& name) {
    const std::string channelName = ChannelOf(name);
    if (channelName.empty())
        throw Error(error::kUnknownVariable,
                    name + ": unknown variable: the name has no channel before a \".\"", kSource);
    for (auto& channel : channels_) {
        if (!SameChannel(channel->settings.name, channelName)) continue;
        const auto tag = channel->settings.tags.find(name);
        if (tag == channel->settings.tags.end())
            throw Error(error::kUnknownVariable,
                        name + ": unknown variable: it is not in the tag file " +
                            channel->settings.tagFile + " of the channel " + channelName,
                        kSource);
        return Found{*channel, tag->second};
    }
    throw Error(error::kUnknownVariable,
                name + ": unknown variable: there is no PLC channel " + channelName, kSource);
}

Variant ModbusPlc::ReadVariable(const std::string& name) {
    const Found f = Find(name);
    const Tag& tag = f.tag;
    Channel& channel = f.channel;
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(tag.registers()));
    // Whole elements per request, so that no 32-bit value is split between two answers.
    const int width = tag.registersPerElement();
    const int chunk = kMaxReadRegisters / width * width;
    for (int done = 0; done < tag.registers(); done += chunk) {
        const int n = std::min(chunk, tag.registers() - done);
        channel.exchange(name, "read", n, [&](modbus_t* context) {
            return modbus_read_registers(context, tag.address + done, n, registers.data() + done);
        });
    }
    return Decode(tag, registers.data(), channel.settings.wordOrder);
}

std::int16_t ModbusPlc::WriteVariable(const std::string& name, const Variant& value) {
    const Found f = Find(name);
    const Tag& tag = f.tag;
    Channel& channel = f.channel;
    const std::vector<std::uint16_t> registers = Encode(tag, value, channel.settings.wordOrder);
    const int width = tag.registersPerElement();
    const int chunk = kMaxWriteRegisters / width * width;
    const int total = tag.registers();
    // The last part first: the leading part, with the counter of an order record, last.
    for (int start = (total - 1) / chunk * chunk; start >= 0; start -= chunk) {
        const int n = std::min(chunk, total - start);
        channel.exchange(name, "write", n, [&](modbus_t* context) {
            return modbus_write_registers(context, tag.address + start, n,
                                          registers.data() + start);
        });
    }
    return 0;
}

}  // namespace ravonel::modbus

#include "ModbusPlc.h"

#include <modbus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "Frames.h"
#include "Link.h"
#include "Wire.h"
#include "outside/Error.h"

namespace ravonel::modbus {

namespace {

// After a time-out the channel sends nothing for this long: every call fails at once, so
// that a server which stopped answering costs one time-out a second, not one a request.
constexpr auto kQuietAfterTimeout = std::chrono::seconds(1);

// The causes that tell of a connection the server has closed or reset.
bool Broken(int code) {
    return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN;
}

// The longest answer, to a read of as many registers as one request may ask for, fits the
// frame that ReceiveAnswer receives into.
static_assert(kMbapLength + 2 + 2 * kMaxReadRegisters <= kMaxAduLength);

// A cause of our own for an answer that does not fit its request: its text goes with it.
constexpr int kMisfit = -1;

// A run of registers, from `first` up to before `end`; empty when `end` is not above
// `first`.
struct Span {
    int first = 0;
    int end = 0;
    bool empty() const { return end <= first; }
    int size() const { return empty() ? 0 : end - first; }
    bool operator==(const Span&) const = default;
    bool holds(int address, int count) const {
        return !empty() && address >= first && address + count <= end;
    }
    // Widened to take in the registers too.
    void add(int address, int count) {
        if (empty()) {
            first = address;
            end = address + count;
            return;
        }
        first = std::min(first, address);
        end = std::max(end, address + count);
    }
};

}  // namespace

struct ModbusPlc::Channel {
    ChannelSettings settings;
    // The connection's socket, or -1.
    int fd = -1;
    // No request goes out before this time (the last time-out and a pause after it).
    Clock::time_point quietUntil{};
    // The transaction id of the last request.
    std::uint16_t transaction = 0;
    // The last call over the channel got no answer.
    bool failing = false;

    // The reads of a tick: the registers the previous tick read, those this tick has read
    // so far, and the span read in one request this tick with its registers, held until
    // a write on the channel or the tick's end.
    Span previous;
    Span reading;
    Span held;
    std::vector<std::uint16_t> heldRegisters;
    bool askedThisTick = false;  // the tick's first read of the channel has been made
    // The server refused a span with an exception answer but answered the variable alone
    // (the span took in registers it does not have): every read goes alone.
    bool spansRefused = false;
    // The read of `previous` sent ahead of the coming tick (sendAhead), whose answer is
    // still to be taken: its frame, the span it asks for and when its answer is due.
    std::vector<std::uint8_t> ahead;
    Span aheadSpan;
    Clock::time_point aheadDeadline{};

    // The tag's registers among those held, or null.
    const std::uint16_t* heldFor(const Tag& tag) const {
        if (!held.holds(tag.address, tag.registers())) return nullptr;
        return heldRegisters.data() + (tag.address - held.first);
    }

    std::string peer() const { return settings.host + ":" + std::to_string(settings.port); }

    bool connected() const { return fd >= 0; }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // The error of the failed operation for the variable: `code` is errno as the socket
    // left it, an exception code of the answer (EMBXILFUN..EMBXGTAR), or
    // kMisfit with `misfit` saying what does not fit. Anything but an exception answer
    // closes the connection, since a late or stray answer may be on its way: the next
    // use opens a new one.
    Error failure(const std::string& name, const std::string& doing, int code,
                  const std::string& misfit = {}) {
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
        } else if (code == kMisfit) {
            number = error::kProtocol;
            cause = "the answer of " + peer() + " does not fit the request: " + misfit;
        } else if (code > EMBXGTAR && code < EMBXGTAR + 16) {
            number = error::kProtocol;
            cause =
                "the answer of " + peer() + " does not fit the request: " + modbus_strerror(code);
        } else {
            cause = "the connection to " + peer() + " failed: " + modbus_strerror(code);
        }
        if (number != error::kException) close();
        if (number == error::kTimeout) quietUntil = Clock::now() + kQuietAfterTimeout;
        return Error(number, name + ": " + doing + ": " + cause, kSource);
    }

    void open(const std::string& name, const char* doing, Clock::time_point deadline) {
        if (connected()) return;
        if (Clock::now() < quietUntil)
            throw Error(error::kTimeout,
                        name + ": " + doing + ": not sent: " + peer() +
                            " did not answer the last request within " +
                            std::to_string(settings.responseTimeoutMs) +
                            " ms; it is asked again at most once a second",
                        kSource);
        close();
        const Connected c = Connect(settings.host, std::to_string(settings.port), deadline);
        if (c.fd < 0) throw failure(name, doing, c.code);
        fd = c.fd;
    }

    // One request and its answer over the open connection: 0, or the cause of the
    // failure (`misfit` set for kMisfit).
    int ask(const std::vector<std::uint8_t>& frame, Clock::time_point deadline,
            std::uint16_t* registers, std::string& misfit) const {
        if (const int code = SendFrame(fd, frame, deadline); code != 0) return code;
        return answer(frame, deadline, registers, misfit);
    }

    // The answer to the request `frame` sent over the open connection, as ask().
    int answer(const std::vector<std::uint8_t>& frame, Clock::time_point deadline,
               std::uint16_t* registers, std::string& misfit) const {
        const Received r = ReceiveAnswer(fd, frame, deadline, registers);
        if (r.code != 0) return r.code;
        const Answer& a = r.answer;
        if (a.kind == Answer::Exception)
            return a.exception > 0 && a.exception < MODBUS_EXCEPTION_MAX
                       ? MODBUS_ENOBASE + a.exception
                       : EMBBADEXC;
        if (a.kind == Answer::Misfit) {
            misfit = a.misfit;
            return kMisfit;
        }
        return 0;
    }

    // Sends the read of the span the previous tick read, as the coming tick's first read
    // of the channel would ask for it, over a standing connection; its answer is taken by
    // that read when it comes within the response time-out, else dropped by the channel's
    // next use. A send that fails closes the connection: the tick's read opens a new one.
    void sendAhead() {
        // One sent before and not taken goes: its answer would be older than the tick's.
        try {
            settle("", "read");
        } catch (const Error&) {
            // Closed, as any failure leaves it: the tick's read reports its own outcome.
            return;
        }
        if (!connected() || spansRefused || previous.empty() || previous.size() > kMaxReadRegisters)
            return;
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::max(1, settings.responseTimeoutMs));
        std::vector<std::uint8_t> frame =
            ReadRequest(++transaction, static_cast<std::uint8_t>(settings.unitId), previous.first,
                        previous.size());
        if (SendFrame(fd, frame, deadline) != 0) {
            close();
            return;
        }
        ahead = std::move(frame);
        aheadSpan = previous;
        aheadDeadline = deadline;
    }

    // Takes the answer to the request sent ahead, as answer(). One already in is taken
    // however late it is taken; one still to come is waited for until its time.
    int takeAhead(std::uint16_t* registers, std::string& misfit) {
        const std::vector<std::uint8_t> frame = std::exchange(ahead, {});
        const auto deadline = std::max(aheadDeadline, Clock::now() + std::chrono::milliseconds(1));
        return answer(frame, deadline, registers, misfit);
    }

    // The answer to a request sent ahead that no read took is received and dropped before
    // the channel is used again, so that every answer meets its own request; one that does
    // not come fails the use that waited for it (an exception answer is an answer).
    void settle(const std::string& name, const char* doing) {
        if (ahead.empty()) return;
        std::vector<std::uint16_t> dropped(static_cast<std::size_t>(aheadSpan.size()));
        std::string misfit;
        const int code = takeAhead(dropped.data(), misfit);
        if (code == 0 || (code >= EMBXILFUN && code <= EMBXGTAR)) return;
        if (Broken(code)) {
            close();
            return;
        }
        throw failure(name, doing, code, misfit);
    }

    // One request over the channel's connection, opened when needed, within the
    // response time-out from now; `request` makes its frame for a transaction id and
    // `registers` takes a read's answer. A connection kept from an earlier call may have
    // been closed by the server in the meantime (a restart, an idle limit): when it turns
    // out broken, the request goes once more over a new connection, within the same
    // time. Reading or writing the same holding registers again does no harm.
    template <class Request>
    void exchange(const std::string& name, const char* doing, Request request,
                  std::uint16_t* registers) {
        settle(name, doing);
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::max(1, settings.responseTimeoutMs));
        const bool kept = connected();
        open(name, doing, deadline);
        std::string misfit;
        int code = ask(request(++transaction), deadline, registers, misfit);
        if (code == 0) return;
        if (kept && Broken(code)) {
            close();
            open(name, doing, deadline);
            code = ask(request(++transaction), deadline, registers, misfit);
            if (code == 0) return;
        }
        throw failure(name, doing, code, misfit);
    }

    // The read of `span` as exchange() makes it, its answer taken from the request sent
    // ahead for that span when there is one. A connection that turns out broken then
    // sends the request once more over a new one, as exchange() does.
    template <class Request>
    void exchangeSpan(const std::string& name, const Span& span, Request request,
                      std::uint16_t* registers) {
        // Only an answer asked for within the response time-out is the tick's.
        if (ahead.empty() || aheadSpan != span || Clock::now() > aheadDeadline)
            return exchange(name, "read", request, registers);
        std::string misfit;
        const int code = takeAhead(registers, misfit);
        if (code == 0) return;
        if (!Broken(code)) throw failure(name, "read", code, misfit);
        close();
        exchange(name, "read", request, registers);
    }
};

ModbusPlc::ModbusPlc(std::vector<ChannelSettings> channels,
                     std::shared_ptr<adapters::LinkMonitor> link,
                     adapters::ComponentReports* reports)
    : link_(link ? std::move(link) : std::make_shared<adapters::LinkMonitor>()), reports_(reports) {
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

template <class Requests>
void ModbusPlc::Watched(Channel& channel, const char* procedure, Requests requests) {
    try {
        requests();
    } catch (const Error& e) {
        // An exception answer is the PLC's own answer: it refuses the request, but it
        // answers.
        if (e.number() == error::kException)
            Answered(channel, procedure);
        else
            Failed(channel, e, procedure);
        throw;
    }
    Answered(channel, procedure);
}

// The PLC answers again once every channel that failed has answered.
void ModbusPlc::Answered(Channel& channel, const char* procedure) {
    channel.failing = false;
    for (const auto& c : channels_)
        if (c->failing) return;
    if (link_->succeeded() == adapters::LinkChange::Back)
        Report(error::kAnswering,
               "PLC answering again: channel " + channel.settings.name + ", " + channel.peer(),
               procedure);
}

void ModbusPlc::Failed(Channel& channel, const Error& e, const char* procedure) {
    channel.failing = true;
    if (link_->failed(e.number(), e.description()) == adapters::LinkChange::Lost)
        Report(error::kNotAnswering,
               "PLC not answering: channel " + channel.settings.name + ", " + channel.peer() +
                   ": error " + std::to_string(e.number()) + ": " + e.description(),
               procedure);
}

void ModbusPlc::Report(std::int32_t number, const std::string& text, const char* procedure) {
    if (reports_ == nullptr) return;
    // The call's own outcome stands whatever the report path does.
    try {
        reports_->report(number, text, kSource, procedure);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a report that cannot be made is dropped
    }
}

void ModbusPlc::beginTick() {
    inTick_ = true;
    for (auto& channel : channels_) {
        channel->reading = {};
        channel->held = {};
        channel->askedThisTick = false;
    }
}

void ModbusPlc::endTick() {
    if (!inTick_) return;
    inTick_ = false;
    for (auto& channel : channels_) {
        channel->previous = channel->reading;
        channel->reading = {};
        channel->held = {};
    }
}

void ModbusPlc::readAhead() {
    for (auto& channel : channels_) channel->sendAhead();
}

bool ModbusPlc::ReadSpan(Channel& channel, const std::string& name) {
    const Span span = channel.previous;
    channel.heldRegisters.resize(static_cast<std::size_t>(span.size()));
    const auto unit = static_cast<std::uint8_t>(channel.settings.unitId);
    bool refused = false;
    Watched(channel, "ReadVariable", [&] {
        try {
            channel.exchangeSpan(
                name, span,
                [&](std::uint16_t id) { return ReadRequest(id, unit, span.first, span.size()); },
                channel.heldRegisters.data());
        } catch (const Error& e) {
            // The span may take in registers the PLC does not have, which the variable
            // alone does not: its own read decides.
            if (e.number() != error::kException) throw;
            refused = true;
        }
    });
    if (refused) return false;
    channel.held = span;
    return true;
}

Variant ModbusPlc::ReadVariable(const std::string& name) {
    const Found f = Find(name);
    const Tag& tag = f.tag;
    Channel& channel = f.channel;
    bool spanRefused = false;
    if (inTick_) {
        channel.reading.add(tag.address, tag.registers());
        if (const std::uint16_t* held = channel.heldFor(tag))
            return Decode(tag, held, channel.settings.wordOrder);
        const bool first = !channel.askedThisTick;
        channel.askedThisTick = true;
        const Span& span = channel.previous;
        if (first && !channel.spansRefused && span.size() <= kMaxReadRegisters &&
            span.holds(tag.address, tag.registers())) {
            if (ReadSpan(channel, name))
                return Decode(tag, channel.heldFor(tag), channel.settings.wordOrder);
            spanRefused = true;
        }
    }
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(tag.registers()));
    // Whole elements per request, so that no 32-bit value is split between two answers.
    const int width = tag.registersPerElement();
    const int chunk = kMaxReadRegisters / width * width;
    const auto unit = static_cast<std::uint8_t>(channel.settings.unitId);
    Watched(channel, "ReadVariable", [&] {
        for (int done = 0; done < tag.registers(); done += chunk) {
            const int n = std::min(chunk, tag.registers() - done);
            channel.exchange(
                name, "read",
                [&](std::uint16_t id) { return ReadRequest(id, unit, tag.address + done, n); },
                registers.data() + done);
        }
    });
    if (spanRefused) channel.spansRefused = true;
    return Decode(tag, registers.data(), channel.settings.wordOrder);
}

std::int16_t ModbusPlc::WriteVariable(const std::string& name, const Variant& value) {
    const Found f = Find(name);
    const Tag& tag = f.tag;
    Channel& channel = f.channel;
    // A read after a write of ours goes to the PLC, which may have answered it.
    channel.held = {};
    const std::vector<std::uint16_t> registers = Encode(tag, value, channel.settings.wordOrder);
    const int width = tag.registersPerElement();
    const int chunk = kMaxWriteRegisters / width * width;
    const int total = tag.registers();
    const auto unit = static_cast<std::uint8_t>(channel.settings.unitId);
    Watched(channel, "WriteVariable", [&] {
        // The last part first: the leading part, with the counter of an order record, last.
        for (int start = (total - 1) / chunk * chunk; start >= 0; start -= chunk) {
            const int n = std::min(chunk, total - start);
            channel.exchange(
                name, "write",
                [&](std::uint16_t id) {
                    return WriteRequest(id, unit, tag.address + start, n, registers.data() + start);
                },
                nullptr);
        }
    });
    return 0;
}

}  // namespace ravonel::modbus

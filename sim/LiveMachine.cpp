/*
 * Plays the server's and the PLC's side of a live machine on a clock of whole seconds. Each tick
 * first settles due acknowledgements, then publishes server records, then offers PLC records.
 * Publishing raises Notify; a control that reacts by writing to the PLC comes back through the
 * write hook, which queues an acknowledgement for a later tick. The served entries hold the
 * counters of both directions, and the queue refers to them by index.
 */
#include "LiveMachine.h"

#include <optional>

#include "outside/Error.h"

namespace ravonel::sim {

namespace {

constexpr std::int32_t kUpper = 39;

// After 32767 the counter restarts at 1, because 0 marks a side that has sent nothing yet.
std::int16_t Next(std::int16_t counter) {
    return counter >= 32767 ? std::int16_t{1} : static_cast<std::int16_t>(counter + 1);
}

// A record of 40 16-bit integers: the counter in element 0, the rest a little pattern.
Variant Record(std::int16_t counter) {
    Variant r = Variant::Array(VarType::I2, 0, kUpper);
    r.set(0, Variant::I2(counter));
    for (std::int32_t k = 1; k <= kUpper; ++k) {
        // The remainder keeps the element small enough for 16 bits: counter 200 gives 1405 at k =
        // 5 and stores 405.
        r.set(k, Variant::I2(static_cast<std::int16_t>((counter * 7 + k) % 1000)));
    }
    return r;
}

// The counter of a record, or nothing when the value is no record.
std::optional<std::int16_t> CounterOf(const Variant& v) {
    try {
        if (!v.isArray() || v.ubound() < v.lbound()) return std::nullopt;
        return v.at(v.lbound()).toI2();
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

LiveMachine::LiveMachine(Machine& machine, LiveSettings settings)
    : machine_(machine), settings_(settings), random_(settings.seed * 2654435761u + 1) {
    machine_.onPlcWrite = [this](const std::string& n, const Variant& v) { plcWritten(n, v); };
    machine_.onItemWrite = [this](const std::string& p, const Variant& v) { itemWritten(p, v); };
    machine_.setStatusWord(Variant::I2(status_), true);
    // For an interval of 0 or less draw() answers -1, so the time stays negative and the > 0 tests
    // in second() keep that event off.
    nextPublish_ = draw(settings_.publishEvery);
    nextOffer_ = draw(settings_.offerEvery);
}

LiveMachine::~LiveMachine() {
    machine_.onPlcWrite = nullptr;
    machine_.onItemWrite = nullptr;
}

void LiveMachine::serve(const std::string& designation, std::int16_t number) {
    Served s;
    s.names = names::NamesOf(designation, number);
    machine_.setItem(s.names.ItemToPlc, Record(0));
    machine_.setItem(s.names.ItemFromPlc, Variant::Array(VarType::I2, 0, kUpper));
    machine_.setPlc(s.names.VarDatenToPlc, Variant::Array(VarType::I2, 0, kUpper));
    machine_.setPlc(s.names.VarAuftragToPlc, Variant::I2(0));
    machine_.setPlc(s.names.VarDatenFromPlc, Variant::Array(VarType::I2, 0, kUpper));
    machine_.setPlc(s.names.VarAuftragFromPlc, Variant::I2(0));
    // Entries are added and not removed, so the indexes in pending_ stay valid, while references
    // into served_ may not survive this call.
    served_.push_back(s);
}

int LiveMachine::draw(int every) {
    if (every <= 0) return -1;
    random_ = random_ * 1103515245u + 12345u;
    const int spread = every / 2;
    // The offset runs from -spread to +spread: an interval of 15 has spread 7, the remainder is
    // 0..14 and the result 8..22. The low 8 bits are dropped because they repeat soonest in a
    // generator of this kind.
    const int offset =
        spread > 0 ? static_cast<int>((random_ >> 8) % (2u * spread + 1)) - spread : 0;
    return every + offset < 1 ? 1 : every + offset;
}

void LiveMachine::second() {
    ++seconds_;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // While acknowledging is off, entries stay queued past their due time and go out on the
        // first tick after it is back on.
        if (acknowledging_ && it->due <= seconds_ && it->served < served_.size()) {
            Served& s = served_[it->served];
            machine_.setPlc(s.names.VarAuftragToPlc, Variant::I2(it->counter));
            s.acknowledged = it->counter;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (nextPublish_ > 0 && seconds_ >= nextPublish_) {
        publishNow();
        nextPublish_ = seconds_ + draw(settings_.publishEvery);
    }
    if (nextOffer_ > 0 && seconds_ >= nextOffer_) {
        offerNow();
        nextOffer_ = seconds_ + draw(settings_.offerEvery);
    }
}

void LiveMachine::publish(Served& s) {
    s.published = Next(s.published);
    // The item is stored before Notify because a control may read it during the delivery. That
    // delivery may also grow served_, so s must not be used after notify().
    const std::string path = s.names.ItemToPlc;
    machine_.setItem(path, Record(s.published));
    machine_.notify(path);
}

void LiveMachine::offer(Served& s) {
    s.offered = Next(s.offered);
    machine_.setPlc(s.names.VarDatenFromPlc, Record(s.offered));
    machine_.setPlc(s.names.VarAuftragFromPlc, Variant::I2(s.offered));
}

void LiveMachine::publishNow() {
    // A Notify may run a control that serves another designation; index, not reference.
    for (std::size_t i = 0; i < served_.size(); ++i) publish(served_[i]);
}

void LiveMachine::offerNow() {
    for (auto& s : served_) offer(s);
}

void LiveMachine::setStatusWord(std::int16_t word) {
    status_ = word;
    machine_.setStatusWord(Variant::I2(word), true);
}

void LiveMachine::setServerReachable(bool reachable) {
    reachable_ = reachable;
    machine_.setReachable(reachable);
}

void LiveMachine::setPlcAcknowledging(bool acknowledging) {
    acknowledging_ = acknowledging;
    if (!acknowledging) return;
    // Catch up with the last record received while the PLC did not acknowledge.
    for (std::size_t i = 0; i < served_.size(); ++i) {
        const Served& s = served_[i];
        if (s.received != s.acknowledged) {
            pending_.push_back(Pending{i, s.received, seconds_ + settings_.acknowledgeAfter});
        }
    }
}

void LiveMachine::plcWritten(const std::string& name, const Variant& value) {
    for (std::size_t i = 0; i < served_.size(); ++i) {
        Served& s = served_[i];
        if (name != s.names.VarDatenToPlc) continue;
        if (auto counter = CounterOf(value)) {
            // Kept even while acknowledging is off, since setPlcAcknowledging compares it with
            // acknowledged to find what is still owed.
            s.received = *counter;
            if (acknowledging_) {
                pending_.push_back(Pending{i, *counter, seconds_ + settings_.acknowledgeAfter});
            }
        }
    }
}

void LiveMachine::itemWritten(const std::string& path, const Variant& value) {
    for (auto& s : served_) {
        if (path != s.names.ItemFromPlc) continue;
        if (auto counter = CounterOf(value)) s.delivered = *counter;
    }
}

}  // namespace ravonel::sim

// A seeded random working life of one control on the simulated machine, on the virtual
// clock, with a checker of what the control did to the outside world.
//
// Once a second the machine may publish a server record (with its Notify) and the PLC may
// offer one of its own; the PLC acknowledges the records it receives late or not at all;
// faults of every kind come and go in windows of whole seconds (each server operation,
// an unreachable server, bad status words, every PLC variable's read and write, a full
// disk, a failing error-message service, records that cannot be converted whole); the
// operator resets, clicks the level and log buttons and switches the language, also while
// the control yields to the host. The log is limited to 2 KiB, so that it is reduced every
// few dozen entries. (At 1 KiB a reduction cuts only 102 bytes and writes a line of its own,
// so after long entries the log may stay above its limit by more than one entry.)
//
// What must hold, whatever happened:
//  - every record written to the PLC is the server's current record, whole, and every
//    record written to the server is the PLC's current record, whole, and only once;
//  - a record that is not superseded by a newer one reaches the other side once the fault
//    clears: after a data step with a good status in a second without a fault of the link
//    (a full disk or a failing error-message service must not keep a record away), both
//    sides hold the other's current record, unless that one cannot be converted whole;
//  - the control finds its way back to data exchange once the faults are over;
//  - the state code in the PLC is the one of the display state and the status word, 0
//    after the end;
//  - the log stays under its limit (beyond it only by the entry that caused the reduction
//    it begins with) and holds only whole lines;
//  - after the end the PLC shows 0 and the server keeps no registration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravonel::soak {

struct Settings {
    std::uint32_t seed = 1;
    std::int64_t seconds = 100000;
    // Stop at the first violation (otherwise collect up to kMaxViolations).
    bool stopAtFirst = false;
};

inline constexpr std::size_t kMaxViolations = 20;

// What the life did, per direction: records that appeared on their side, reached the
// other side, were replaced before they could, could not be converted whole (refused by
// the control, never delivered), or did not arrive when they had to (lost).
struct Direction {
    std::int64_t published = 0;
    std::int64_t delivered = 0;
    std::int64_t superseded = 0;
    std::int64_t refused = 0;
    std::int64_t lost = 0;
    std::int64_t writes = 0;  // writes of records to the other side, repeats included
};

struct Figures {
    Direction toPlc;     // server records to the PLC
    Direction toServer;  // PLC records to the server
    std::int64_t seconds = 0;
    std::int64_t faults = 0;           // fault windows opened
    std::int64_t faultSeconds = 0;     // seconds with at least one fault
    std::int64_t exchangeSeconds = 0;  // seconds that ended in data exchange
    std::int64_t resets = 0;
    std::int64_t levelClicks = 0;
    std::int64_t languageChanges = 0;
    std::int64_t logClicks = 0;
    std::int64_t yieldEvents = 0;  // events delivered while the control yielded
    std::int64_t logReductions = 0;
    std::int64_t largestLog = 0;
};

struct Result {
    Figures figures;
    // "second N: what" for each violation found, at most kMaxViolations.
    std::vector<std::string> violations;
};

Result Run(const Settings& settings);

// The figures as the soak prints them, one line per topic.
std::string Describe(const Settings& settings, const Figures& figures);

}  // namespace ravonel::soak

// A running machine for the panel: drives a Machine as a live data server and PLC would.
//
//  - The server publishes a new order record for each served control now and then: it
//    writes KEY\Data_ToPlc (an i2 array 0..39, the order counter in element 0) and raises
//    Notify for it.
//  - The PLC acknowledges a record it receives in its "_rv_datazs>" variable after a
//    moment, by copying the record's counter into "_rv_datazsauf>" (as a 16-bit integer).
//  - The PLC offers a record of its own now and then: a new i2 array in "_rv_datavs>" and
//    a new counter in "_rv_datavsauf>".
//  - The operator can set the server's status word, make the server unreachable and stop
//    the PLC acknowledging, and can publish or offer a record at once.
//
// Everything runs on the host's thread: call second() once a second (from the host's own
// timer); Notify is raised from inside second() or publishNow(), never from another thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Machine.h"
#include "records/Names.h"

namespace ravonel::sim {

struct LiveSettings {
    int publishEvery = 15;     // seconds between server records, on average; 0 = never
    int acknowledgeAfter = 2;  // seconds from a record reaching the PLC to its acknowledgement
    int offerEvery = 20;       // seconds between PLC records, on average; 0 = never
    unsigned seed = 1;         // the same seed gives the same sequence of events
};

class LiveMachine {
  public:
    explicit LiveMachine(Machine& machine, LiveSettings settings = {});
    // Takes its hooks off the machine, which may outlive it.
    ~LiveMachine();
    LiveMachine(const LiveMachine&) = delete;
    LiveMachine& operator=(const LiveMachine&) = delete;

    // Prepares the items and variables of a control initialised with this designation and
    // number (the same names the control builds): empty records of 40 elements on both
    // sides, counters 0.
    void serve(const std::string& designation, std::int16_t number);

    // One second of the machine's life.
    void second();

    // Operator actions.
    void publishNow();  // a new server record for every served control, with Notify
    void offerNow();    // a new PLC record for every served control
    void setStatusWord(std::int16_t word);
    void setServerReachable(bool reachable);
    void setPlcAcknowledging(bool acknowledging);

    // What the machine view shows, per served control.
    struct Served {
        names::ControlNames names;      // the items and variables of the control
        std::int16_t published = 0;     // counter of the last server record
        std::int16_t received = 0;      // counter of the last record the PLC received
        std::int16_t acknowledged = 0;  // counter the PLC acknowledged
        std::int16_t offered = 0;       // counter of the last PLC record
        std::int16_t delivered = 0;     // counter of the last PLC record that reached the server
    };
    const std::vector<Served>& served() const { return served_; }
    std::int16_t statusWord() const { return status_; }
    bool serverReachable() const { return reachable_; }
    bool plcAcknowledging() const { return acknowledging_; }

  private:
    struct Pending {
        std::size_t served;
        std::int16_t counter;
        long due;
    };
    int draw(int every);
    void publish(Served& s);
    void offer(Served& s);
    void plcWritten(const std::string& name, const Variant& value);
    void itemWritten(const std::string& path, const Variant& value);

    Machine& machine_;
    LiveSettings settings_;
    std::vector<Served> served_;
    std::vector<Pending> pending_;
    std::uint32_t random_;
    long seconds_ = 0;
    long nextPublish_ = 0;
    long nextOffer_ = 0;
    std::int16_t status_ = 1;
    bool reachable_ = true;
    bool acknowledging_ = true;
};

}  // namespace ravonel::sim

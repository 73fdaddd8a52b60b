// A small Modbus TCP server holding 65536 holding registers: the stand-in PLC of
// ravonel-machine, of the tests and of the benchmarks. It serves several clients at once
// on one thread, one request at a time, inside poll().
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct _modbus;            // NOLINT(bugprone-reserved-identifier): libmodbus's own name
struct _modbus_mapping_t;  // NOLINT(bugprone-reserved-identifier): libmodbus's own name

namespace ravonel::modbus {

class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ModbusServer {
  public:
    // Listens on host:port; port 0 takes a free port (see port()). Raises ServerError.
    ModbusServer(const std::string& host, int port);
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    int port() const { return port_; }

    // Accepts new clients and answers their requests, waiting up to `timeoutMs` for the
    // first event. After each request that wrote registers, calls onWrite with them.
    void poll(int timeoutMs);

    // Drops every client connection (the listening socket stays).
    void dropClients();

    std::uint16_t* registers();
    std::uint16_t& reg(int address) { return registers()[address]; }

    std::function<void(int address, int count)> onWrite;
    // Asked before each request that would write registers: true refuses it with the
    // exception "server device failure" and writes nothing (a PLC that cannot take it).
    std::function<bool(int address, int count)> refuseWrite;
    // Asked before each request that reads holding registers: true refuses it with the
    // exception "illegal data address" (a PLC that has no such registers).
    std::function<bool(int address, int count)> refuseRead;
    // Counts the requests answered, of every kind.
    long requests = 0;

  private:
    _modbus* context_ = nullptr;
    _modbus_mapping_t* mapping_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

}  // namespace ravonel::modbus

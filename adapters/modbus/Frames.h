// The Modbus TCP frames of the two requests the PLC access makes (read and write holding
// registers) and the check of an answer against its request: the same transaction id,
// protocol id 0, a length field that counts the answer's bytes, the same unit id, the
// same function code, and the registers, address and quantity the request asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravonel::modbus {

inline constexpr int kMbapLength = 7;  // transaction, protocol, length, unit
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;

// A whole request frame (header and data), `count` registers from `address`.
std::vector<std::uint8_t> ReadRequest(std::uint16_t transaction, std::uint8_t unit, int address,
                                      int count);
std::vector<std::uint8_t> WriteRequest(std::uint16_t transaction, std::uint8_t unit, int address,
                                       int count, const std::uint16_t* values);

struct Answer {
    enum Kind {
        Fits,       // the answer the request asked for; a read's registers are in `registers`
        Exception,  // the server refused the request with `exception`
        Misfit,     // not an answer to this request: `misfit` says what does not fit
    };
    Kind kind = Fits;
    int exception = 0;
    std::string misfit;
};

// Checks `length` bytes of an answer against its request frame; for a read that fits,
// stores the answer's registers into `registers` (as many as the request asked for).
Answer CheckAnswer(const std::vector<std::uint8_t>& request, const std::uint8_t* answer, int length,
                   std::uint16_t* registers);

}  // namespace ravonel::modbus

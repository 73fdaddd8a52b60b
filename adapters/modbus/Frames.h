// The Modbus TCP frames of the two requests the PLC access makes (read and write holding
// registers) and the check of an answer against its request: the same transaction id,
// protocol id 0, a length field that counts the answer's bytes, the same unit id, the
// same function code, and the registers, address and quantity the request asked for.
// The header check tells, from an answer's first bytes, how long the whole answer is, so
// that it can be received without reading past it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravonel::modbus {

inline constexpr int kMbapLength = 7;      // transaction, protocol, length, unit
inline constexpr int kLengthEnd = 6;       // the bytes up to and with the length field
inline constexpr int kMaxAduLength = 260;  // the longest Modbus TCP frame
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

// The length of the answer that fits `request`, header included; an exception answer is
// shorter.
int AnswerLength(const std::vector<std::uint8_t>& request);

// Checks the first kLengthEnd bytes of an answer against its request: the transaction id,
// the protocol id and a length field that counts at most what the answer to the request
// has. When they fit, `length` is the length of the whole answer the length field
// announces, header included (from kLengthEnd on, at most AnswerLength(request)).
Answer CheckHeader(const std::vector<std::uint8_t>& request, const std::uint8_t* answer,
                   int& length);

// Checks `length` bytes of an answer against its request frame; for a read that fits,
// stores the answer's registers into `registers` (as many as the request asked for).
Answer CheckAnswer(const std::vector<std::uint8_t>& request, const std::uint8_t* answer, int length,
                   std::uint16_t* registers);

}  // namespace ravonel::modbus

/*
 * Builds Modbus TCP request frames as byte vectors and checks the bytes of an answer against the
 * frame that asked for it. The request frame is the only context the checks have: transaction id,
 * unit id, function code, address and quantity are read back out of it, so it must be kept
 * unchanged until its answer is checked. CheckHeader needs just the first six bytes and yields the
 * full length to receive; CheckAnswer then takes the whole answer and repeats the id checks
 * itself. No state is held between calls.
 */
#include "Frames.h"

#include <utility>

namespace ravonel::modbus {

namespace {

// Words are big-endian, high byte first: 0x01 0x2C gives 300. Two bytes must be readable at `at`.
int Word(const std::uint8_t* at) {
    return (at[0] << 8) | at[1];
}

// Only the low 16 bits of `value` reach the frame; higher bits are dropped.
void PutWord(std::vector<std::uint8_t>& frame, int value) {
    frame.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The header with the length field still 0; SetLength fills it in.
std::vector<std::uint8_t> Header(std::uint16_t transaction, std::uint8_t unit) {
    std::vector<std::uint8_t> frame;
    PutWord(frame, transaction);
    PutWord(frame, 0);
    PutWord(frame, 0);
    frame.push_back(unit);
    return frame;
}

// Must run after the last byte is appended, as it counts what the frame holds. A read request has
// 12 bytes, so the field becomes 6.
void SetLength(std::vector<std::uint8_t>& frame) {
    const auto length = frame.size() - 6;  // the unit id and the data
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length & 0xFF);
}

Answer Misfit(std::string what) {
    Answer a;
    a.kind = Answer::Misfit;
    a.misfit = std::move(what);
    return a;
}

std::string Hex(int value) {
    constexpr const char* kDigits = "0123456789ABCDEF";
    return std::string("0x") + kDigits[(value >> 4) & 0xF] + kDigits[value & 0xF];
}

// The transaction id and the protocol id, the first two fields of every answer.
std::string IdMisfit(const std::uint8_t* request, const std::uint8_t* answer) {
    if (Word(answer) != Word(request))
        return "the answer's transaction id " + std::to_string(Word(answer)) +
               " is not the request's " + std::to_string(Word(request));
    if (Word(answer + 2) != 0)
        return "the answer's protocol id is " + std::to_string(Word(answer + 2)) + ", not 0";
    return {};
}

}  // namespace

std::vector<std::uint8_t> ReadRequest(std::uint16_t transaction, std::uint8_t unit, int address,
                                      int count) {
    std::vector<std::uint8_t> frame = Header(transaction, unit);
    frame.push_back(kReadHoldingRegisters);
    PutWord(frame, address);
    PutWord(frame, count);
    SetLength(frame);
    return frame;
}

std::vector<std::uint8_t> WriteRequest(std::uint16_t transaction, std::uint8_t unit, int address,
                                       int count, const std::uint16_t* values) {
    std::vector<std::uint8_t> frame = Header(transaction, unit);
    frame.push_back(kWriteMultipleRegisters);
    PutWord(frame, address);
    PutWord(frame, count);
    // The byte count has one byte, so `count` must not exceed 127 for it to be right.
    frame.push_back(static_cast<std::uint8_t>(count * 2));
    for (int i = 0; i < count; ++i) PutWord(frame, values[i]);
    SetLength(frame);
    return frame;
}

// For a read of 10 registers this gives 7 + 2 + 20 = 29.
int AnswerLength(const std::vector<std::uint8_t>& request) {
    // A read answers its byte count and registers, a write its address and quantity.
    if (request[kMbapLength] == kReadHoldingRegisters)
        return kMbapLength + 2 + 2 * Word(request.data() + kMbapLength + 3);
    return kMbapLength + 5;
}

Answer CheckHeader(const std::vector<std::uint8_t>& request, const std::uint8_t* answer,
                   int& length) {
    if (std::string misfit = IdMisfit(request.data(), answer); !misfit.empty())
        return Misfit(std::move(misfit));
    const int most = AnswerLength(request);
    // Only longer answers are refused, because an exception answer is shorter. For a read of 2
    // registers the field may be at most 7; an exception's 3 passes and gives a length of 9. A
    // field too small for any answer passes too and is caught by CheckAnswer's minimum.
    if (Word(answer + 4) > most - kLengthEnd)
        return Misfit("the answer's length field counts " + std::to_string(Word(answer + 4)) +
                      " bytes, an answer to the request has at most " +
                      std::to_string(most - kLengthEnd));
    length = kLengthEnd + Word(answer + 4);
    return Answer{};
}

Answer CheckAnswer(const std::vector<std::uint8_t>& request, const std::uint8_t* answer, int length,
                   std::uint16_t* registers) {
    const std::uint8_t* q = request.data();
    // Nine bytes, the size of an exception answer, cover every fixed position read before the
    // function is known to match.
    if (length < kMbapLength + 2)
        return Misfit("the answer has " + std::to_string(length) + " bytes, too few for one");
    if (std::string misfit = IdMisfit(q, answer); !misfit.empty()) return Misfit(std::move(misfit));
    if (Word(answer + 4) != length - 6)
        return Misfit("the answer's length field counts " + std::to_string(Word(answer + 4)) +
                      " bytes, the answer has " + std::to_string(length - 6));
    if (answer[6] != q[6])
        return Misfit("the answer's unit id " + std::to_string(answer[6]) +
                      " is not the request's " + std::to_string(q[6]));
    const int function = q[kMbapLength];
    // An exception echoes the function code with its top bit set: 0x03 comes back as 0x83,
    // followed by one code byte.
    if (answer[kMbapLength] == (function | 0x80) && length == kMbapLength + 2) {
        Answer a;
        a.kind = Answer::Exception;
        a.exception = answer[kMbapLength + 1];
        return a;
    }
    if (answer[kMbapLength] != function)
        return Misfit("the answer's function code " + Hex(answer[kMbapLength]) +
                      " is not the request's " + Hex(function));
    // Both requests carry the quantity at the same place, after the function code and address.
    const int count = Word(q + kMbapLength + 3);
    if (function == kReadHoldingRegisters) {
        // Both the byte count and the real length must match before anything is copied, so
        // `registers` stays untouched on a misfit or exception.
        if (answer[kMbapLength + 1] != count * 2 || length != kMbapLength + 2 + count * 2)
            return Misfit("the answer holds " + std::to_string(answer[kMbapLength + 1] / 2) +
                          " registers, the request asked for " + std::to_string(count));
        const std::uint8_t* values = answer + kMbapLength + 2;
        for (int i = 0; i < count; ++i, values += 2)
            registers[i] = static_cast<std::uint16_t>(Word(values));
        return Answer{};
    }
    // The length is compared first, which keeps the two word reads inside the answer.
    if (length != kMbapLength + 5 || Word(answer + kMbapLength + 1) != Word(q + kMbapLength + 1) ||
        Word(answer + kMbapLength + 3) != count)
        return Misfit("the answer does not confirm the registers written");
    return Answer{};
}

}  // namespace ravonel::modbus

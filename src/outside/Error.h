// Failures of the control and of every outside component: an exception with the
// classic error number, a description and the component that raised it.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ravonel {

// The error numbers our own layer raises.
namespace err {
inline constexpr std::int32_t kInvalidCall = 5;
inline constexpr std::int32_t kOverflow = 6;
inline constexpr std::int32_t kOutOfMemory = 7;
inline constexpr std::int32_t kSubscript = 9;
inline constexpr std::int32_t kTypeMismatch = 13;
inline constexpr std::int32_t kFileNotFound = 53;
inline constexpr std::int32_t kFileAccess = 75;
inline constexpr std::int32_t kObjectNotSet = 91;
inline constexpr std::int32_t kCannotCreate = 429;
inline constexpr std::int32_t kInternal = 51;
// Every number our own layer raises; the control reports these and those of its components.
inline constexpr std::array<std::int32_t, 10> kReportNumbers = {
    kInvalidCall,  kOverflow,   kOutOfMemory,  kSubscript,    kTypeMismatch,
    kFileNotFound, kFileAccess, kObjectNotSet, kCannotCreate, kInternal};
}  // namespace err

// The component name under which our own layer raises its errors.
inline constexpr const char* kOwnSource = "Ravonel";

// The standard description of one of our error numbers ("Overflow" for 6, ...).
std::string ErrorText(std::int32_t number);

class Error : public std::runtime_error {
public:
    Error(std::int32_t number, std::string description, std::string source = kOwnSource)
        : std::runtime_error(description),
          number_(number),
          description_(std::move(description)),
          source_(std::move(source)) {}

    // An error of our own numbers with its standard description.
    static Error of(std::int32_t number) { return Error(number, ErrorText(number)); }

    std::int32_t number() const { return number_; }
    const std::string& description() const { return description_; }
    const std::string& source() const { return source_; }

private:
    std::int32_t number_;
    std::string description_;
    std::string source_;
};

// Throws "object not set" (91) when an object reference is empty, else returns it.
template <class T>
T& Need(T* object) {
    if (object == nullptr) throw Error::of(err::kObjectNotSet);
    return *object;
}

}  // namespace ravonel

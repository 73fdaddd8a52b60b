/*
 * Maps the error numbers of our own layer to fixed descriptions, which Error::of puts into the
 * exceptions it makes.
 */
#include "outside/Error.h"

namespace ravonel {

std::string ErrorText(std::int32_t number) {
    switch (number) {
        case err::kInvalidCall: return "Invalid procedure call or argument";
        case err::kOverflow: return "Overflow";
        case err::kOutOfMemory: return "Out of memory";
        case err::kSubscript: return "Subscript out of range";
        case err::kTypeMismatch: return "Type mismatch";
        case err::kInternal: return "Internal error";
        case err::kFileNotFound: return "File not found";
        case err::kFileAccess: return "Path/File access error";
        case err::kObjectNotSet: return "Object variable or With block variable not set";
        case err::kCannotCreate: return "Can't create object";
        // Each number in kReportNumbers has its case above; a number added there without one would
        // be reported with this general text.
        default: return "Application-defined or object-defined error";
    }
}

}  // namespace ravonel

/*
 * Converts the exception a guarded statement threw into an Error and passes it to the guard's
 * handler, which reports it through MeldeFehler or drops it.
 */
#include "diagnostics/Guard.h"

#include "diagnostics/MGlobal.h"

namespace ravonel {

Error AsError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise turn 7 into 51.
        return Error::of(err::kOutOfMemory);
    } catch (const std::exception& e) {
        return Error(err::kInternal, e.what());
    } catch (...) {
        return Error::of(err::kInternal);
    }
}

// Report reads the member, filled first by declaration order; the parameter is already moved from.
Guard::Guard(std::string source) : source_(std::move(source)), onFailure_(Report(source_)) {}

Guard::Guard(std::string source, FailureHandler onFailure)
    : source_(std::move(source)), onFailure_(std::move(onFailure)) {}

FailureHandler Guard::Report(std::string source) {
    return [source = std::move(source)](const Error& e) {
        MeldeFehler(static_cast<double>(e.number()), e.description(), e.source(), source);
    };
}

FailureHandler Guard::Ignore() {
    return [](const Error&) {};
}

void Guard::handle(std::exception_ptr failure) noexcept {
    // A handler that fails itself has nobody left to tell; the statement stays cleared.
    try {
        // AsError stays inside the try because copying texts can throw, and an escape from
        // noexcept ends the program.
        if (onFailure_) onFailure_(AsError(failure));
    } catch (...) {
    }
}

}  // namespace ravonel

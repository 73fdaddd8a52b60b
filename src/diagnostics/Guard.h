// Guarded statements: every statement of a procedure runs inside the guard, a failing
// statement is handed to the guard's failure handler and the next statement runs.
//
//     Guard g(kommZustand.ObjektName + ".SchrittStart");
//     g([&] { SchreibeLogfile(g.source(), "S", 0, kommZustand, g.source()); });
//     g([&] { Need(surface.CommandReset).setEnabled(true); });
//
// The default handler reports the failure to MeldeFehler under the guard's source name.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "outside/Error.h"

namespace ravonel {

using FailureHandler = std::function<void(const Error&)>;

// Turns whatever a statement threw into an Error: our own errors unchanged, running out
// of memory as 7, anything else as an internal error (51) with its text.
Error AsError(std::exception_ptr failure);

class Guard {
  public:
    // Reports each failure to MeldeFehler with `source` as the procedure's source name.
    explicit Guard(std::string source);
    Guard(std::string source, FailureHandler onFailure);

    const std::string& source() const { return source_; }
    void setHandler(FailureHandler onFailure) { onFailure_ = std::move(onFailure); }

    // Runs one statement; answers true when it completed, false when it failed (the
    // failure has then been handled and cleared).
    template <class Statement>
    bool operator()(Statement&& statement) noexcept {
        try {
            std::forward<Statement>(statement)();
            return true;
        } catch (...) {
            handle(std::current_exception());
            return false;
        }
    }

    // The reporting handler for a source name, and the handler that clears silently.
    static FailureHandler Report(std::string source);
    static FailureHandler Ignore();

  private:
    void handle(std::exception_ptr failure) noexcept;
    std::string source_;
    FailureHandler onFailure_;
};

}  // namespace ravonel

// Exception objects and the one translator from C++ failures to Python exceptions.
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>

#include "python/ref.hpp"

namespace py {

// The internal-fault exception class (derived from BaseException), made on first need and
// kept for the life of the process. Null, with an error set, if it cannot be made.
Borrowed panic_exception_type() noexcept;

// A broken invariant of the boundary itself. The entry's catch point raises it as
// PanicException(message); `message` has static storage.
struct Fault {
    const char* message;
};

// Sets PanicException(message) as the pending error.
void raise_panic(std::string_view message) noexcept;

// The single catch point of every entry point calls this inside `catch (...)`: it rethrows
// the current C++ exception and leaves exactly one Python exception set.
void set_error_from_current_exception() noexcept;

// Ends the call with the pending Python error of a C-API call that failed; if the call set
// none, with SystemError "attempted to fetch exception but none was set".
[[noreturn]] void throw_pending_error();

// What an entry point returns to the interpreter; debug builds check that it is null exactly
// when an exception is set.
[[nodiscard]] inline PyObject* entry_result(PyObject* result) noexcept {
    assert((result == nullptr) == (PyErr_Occurred() != nullptr) &&
           "an entry must return null exactly when an exception is set");
    return result;
}

// `type(obj).__qualname__` as a str, or "<failed to extract type name>" when that attribute
// cannot be read as a string. Null only when even the fallback text cannot be made.
[[nodiscard]] Ref type_name(Borrowed obj) noexcept;

// Raises TypeError "'X' object cannot be converted to 'TARGET'" for obj's type name X.
[[noreturn]] void throw_cannot_convert(Borrowed obj, const char* target);

// Applies the re-wording rule to the pending error of a failed argument conversion: an
// exception of exactly TypeError becomes TypeError "argument 'NAME': <message>" carrying the
// original's __cause__; any other exception is left as it is.
void reword_conversion_error(const char* parameter) noexcept;

// Where reading leaves a value, an entry or a name out because it raised, only an ordinary
// error may be discarded. Clears the pending error and returns true if it is an Exception other
// than MemoryError; otherwise (MemoryError, KeyboardInterrupt, SystemExit, any other
// BaseException) leaves it set and returns false, and the call must end with it.
[[nodiscard]] bool clear_if_discardable() noexcept;

// Lets a signal end a long loop over the caller's data: every few thousand steps the signal
// handlers run, and an exception they raise (KeyboardInterrupt for Ctrl-C) ends the call.
class SignalPoll {
public:
    void step() {
        if (++steps_ % kInterval == 0 && PyErr_CheckSignals() < 0) throw PyErrAlreadySet{};
    }

private:
    static constexpr std::uint32_t kInterval = 4096;
    std::uint32_t steps_ = 0;
};

// Takes the pending exception out of the error indicator (normalised); null if none.
[[nodiscard]] Ref take_exception() noexcept;
// Makes exc the pending exception again, without chaining it to any other.
void restore_exception(Ref exc) noexcept;

}  // namespace py

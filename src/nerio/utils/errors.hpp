// The error kinds of the whole system.
//
// Every ordinary failure derives from nerio::Error (itself a std::exception).
// Interruption (Ctrl-C) and exit requests are deliberately *not* ordinary
// errors: they do not derive from std::exception, so a `catch (const Error&)`
// or `catch (const std::exception&)` inside a loop never swallows them.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nerio {

// Base of every ordinary error. `kind()` is the error's name ("ValueError"),
// the one the bus carries for a remote error and code tells kinds apart by;
// reports to the user name it in plain words (kind_in_words).
class Error : public std::exception {
  public:
    explicit Error(std::string message = {}) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual const char* kind() const noexcept { return "Exception"; }

    // What failed, in the user's terms ("cannot open the link on --ifname
    // eth1"): set where the user's input is known, as the error passes by.
    const std::string& context() const noexcept { return context_; }
    // Puts `what` before the context the error already carries (an outer
    // step names the larger task).
    void add_context(std::string_view what) {
        context_ = context_.empty() ? std::string(what) : std::string(what) + ": " + context_;
    }
    // Replaces the context: the caller knows better what the user asked for.
    void set_context(std::string what) { context_ = std::move(what); }

    // The message as reports show it. An error raised with text the code did
    // not write (a modem's refusal, a peer's error) keeps that text as its
    // message, for the code that compares it, and carries the form a report
    // may show: escaped, and cut when long. Other errors show the message.
    const std::string& shown_message() const noexcept {
        return shown_message_ ? *shown_message_ : message_;
    }
    void set_shown_message(std::string shown) { shown_message_ = std::move(shown); }
    // The kind's name as reports show it, for a kind the system does not
    // list (one a peer named): the name itself unless its raiser set a shown
    // form.
    virtual const char* shown_kind() const noexcept { return kind(); }

  private:
    std::string message_;
    std::string context_;
    std::optional<std::string> shown_message_;
};

#define NERIO_ERROR_KIND(Name, Base)                                 \
    class Name : public Base {                                       \
      public:                                                        \
        using Base::Base;                                            \
        const char* kind() const noexcept override { return #Name; } \
    }

// --- platform kinds --------------------------------------------------------
NERIO_ERROR_KIND(RuntimeError, Error);
NERIO_ERROR_KIND(NotImplementedError, RuntimeError);
NERIO_ERROR_KIND(ValueError, Error);
NERIO_ERROR_KIND(UnicodeDecodeError, ValueError);
// Malformed JSON text; the message names the fault and where it is
// ("no valid value at line 1, column 4").
NERIO_ERROR_KIND(JSONDecodeError, ValueError);
NERIO_ERROR_KIND(TypeError, Error);
NERIO_ERROR_KIND(AttributeError, Error);
NERIO_ERROR_KIND(LookupError, Error);
NERIO_ERROR_KIND(IndexError, LookupError);
NERIO_ERROR_KIND(AssertionError, Error);
NERIO_ERROR_KIND(OverflowError, Error);
NERIO_ERROR_KIND(ZeroDivisionError, Error);
// A compressed block that liblzma refuses (corrupt, cut short, no end marker).
NERIO_ERROR_KIND(LZMAError, Error);
// An archive that is not a readable ZIP archive.
NERIO_ERROR_KIND(BadZipFile, Error);
// A malformed command line (the command-line parser prints it with the
// command's usage line; exit status 2).
NERIO_ERROR_KIND(UsageError, Error);

// A missing key: the text is the key in single quotes ('nosuch').
class KeyError : public LookupError {
  public:
    explicit KeyError(std::string_view key)
        : LookupError("'" + std::string(key) + "'"), key_(key) {}
    const char* kind() const noexcept override { return "KeyError"; }
    const std::string& key() const noexcept { return key_; }

  private:
    std::string key_;
};

// Operating-system errors carry errno.
class OSError : public Error {
  public:
    OSError(int err, std::string_view context) : Error(format(err, context)), errno_(err) {}
    explicit OSError(std::string message, int err = 0) : Error(std::move(message)), errno_(err) {}
    const char* kind() const noexcept override { return "OSError"; }
    int error_number() const noexcept { return errno_; }

  private:
    // "<context>: <system's text> (errno N)", the context (the call or the
    // file concerned) left out when empty.
    static std::string format(int err, std::string_view context) {
        std::string s = std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
        if (!context.empty()) s = std::string(context) + ": " + s;
        return s;
    }
    int errno_;
};
NERIO_ERROR_KIND(TimeoutError, OSError);
NERIO_ERROR_KIND(BlockingIOError, OSError);  // a would-block error
NERIO_ERROR_KIND(FileNotFoundError, OSError);
// A write to an output stream that failed (reported as the OSError it is).
// It ends the command; a closed pipe (EPIPE: the reader went away) quietly.
class OutputError : public OSError {
  public:
    using OSError::OSError;
};

// Throws the OSError matching `err` (FileNotFoundError for ENOENT, ...).
[[noreturn]] inline void throw_os_error(int err, std::string_view context = {}) {
    switch (err) {
        case ENOENT:
            throw FileNotFoundError(err, context);
        case EAGAIN:
            throw BlockingIOError(err, context);
        case ETIMEDOUT:
            throw TimeoutError(err, context);
        default:
            throw OSError(err, context);
    }
}

// --- INI configuration parser family ----------------------------------------
NERIO_ERROR_KIND(ConfigParserError, Error);
NERIO_ERROR_KIND(NoSectionError, ConfigParserError);
NERIO_ERROR_KIND(NoOptionError, ConfigParserError);
NERIO_ERROR_KIND(DuplicateSectionError, ConfigParserError);
NERIO_ERROR_KIND(DuplicateOptionError, ConfigParserError);
NERIO_ERROR_KIND(ParsingError, ConfigParserError);
NERIO_ERROR_KIND(MissingSectionHeaderError, ParsingError);
// Interpolation errors are not key errors.
NERIO_ERROR_KIND(InterpolationError, ConfigParserError);
NERIO_ERROR_KIND(InterpolationMissingOptionError, InterpolationError);
NERIO_ERROR_KIND(InterpolationSyntaxError, InterpolationError);
NERIO_ERROR_KIND(InterpolationDepthError, InterpolationError);

// --- the system's own kinds -----------------------------------------------
NERIO_ERROR_KIND(ConfigurationError, RuntimeError);
NERIO_ERROR_KIND(MStarError, RuntimeError);
// Raised as nerio::slac::mmes::mstar::PLCFirmwareRebooted, which derives
// from this kind and keeps the status confirmation that revealed the restart.
NERIO_ERROR_KIND(PLCFirmwareRebooted, RuntimeError);
NERIO_ERROR_KIND(EEPROMError, OSError);
NERIO_ERROR_KIND(OverwritingError, EEPROMError);
class NotInitializedEEPROMError : public EEPROMError {
  public:
    NotInitializedEEPROMError() : EEPROMError(std::string{}) {}
    const char* kind() const noexcept override { return "NotInitializedEEPROMError"; }
};
NERIO_ERROR_KIND(RPCException, Error);
// A state machine asked for a trigger that has no transition from its state.
NERIO_ERROR_KIND(MachineError, Error);
// A do-or-do-not acquisition declined to enter its scope (raised without a
// message; a handler for runtime errors catches it too).
class NotYieldingException : public RuntimeError {
  public:
    NotYieldingException() : RuntimeError(std::string{}) {}
    const char* kind() const noexcept override { return "NotYieldingException"; }
};

#undef NERIO_ERROR_KIND

// --- reports ----------------------------------------------------------------

// The kind of `e` as a report names it: the system's own kinds by their names
// (MStarError, ConfigurationError, ...), the general kinds in plain words
// ("invalid value", "system error", ...).
std::string_view kind_in_words(const Error& e) noexcept;

// One line without its end: the context (when there is one), the kind in
// words and the message (when there is one), joined by ": ".
std::string describe_error(const Error& e);

// The report of an error that ends a command, one line on standard error:
// "Error: " and the description, with a line end.
std::string error_report(const Error& e);

// --- not ordinary errors ----------------------------------------------------

// Ctrl-C reached a blocking wait (or was noticed between steps).
struct Interrupted {};

// A request to end the process with `status` (a command's own "exit N").
struct ExitRequest {
    int status = 0;
};

}  // namespace nerio

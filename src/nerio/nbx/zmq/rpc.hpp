// The remote-call wire form and the transport of errors.
//
// A request is the JSON object {"request": name, "params": ...} ("params"
// the positional arguments as an array; with none, the named ones as an
// object in the caller's order; absent with neither). A reply is
// {"reply": result}; an error reply is {"exception": text,
// "exception_qualname": ..., "exception_module": ...}, members in that
// order.
//
// Error kinds travel as (qualified name, module) pairs from one fixed
// table: the platform kinds under "builtins" (ValueError, KeyError, ...),
// the barrier's broken state under "threading", the system's own kinds
// under the dotted path of the module that declares them. A received error
// reply becomes an RPCError whose ErrorType is a new type of the RPC
// exception family (from_wire); tests against types follow the family's
// rules (is_instance, is_subclass): a rebuilt error matches RPCException
// and the look-alike of the server's type (from_class), never the local
// type itself.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::nbx::zmq {

using Json = text::Json;

// --- wire texts -------------------------------------------------------------

// One JSON value as the bus writes it (ASCII only, ", " and ": ", NaN and
// the infinities as tokens). TypeError/ValueError for what JSON cannot
// carry.
std::string wire_dumps(const Json& value);
// Any JSON text (plus NaN, Infinity, -Infinity). ValueError for malformed
// input.
Json wire_loads(std::string_view text);

// A call's arguments: positional ones in order, named ones in the caller's
// order.
struct CallArgs {
    std::vector<Json> args;
    std::vector<std::pair<std::string, Json>> kwargs;
};

// The request object of a call.
Json create_rpc_data(std::string_view func, const CallArgs& params);

// The result carried by a reply entry. An empty entry (an abort mark) or a
// JSON null: RuntimeError "RPC call aborted"; an object with "exception":
// the error rebuilt by from_wire; any other object: its "reply" member
// (KeyError 'reply' when absent); anything else: ValueError.
Json parse_rpc_reply(const std::optional<Json>& reply);

// --- error types --------------------------------------------------------------

struct ErrorType;
using ErrorTypePtr = std::shared_ptr<const ErrorType>;

struct ErrorType {
    std::string name;      // plain name
    std::string qualname;  // qualified name
    std::string module;    // dotted module name
    ErrorTypePtr base;     // the one base (none for the root kinds)
    bool rpc_family = false;
};

// The type descriptor of RPCException itself (root of the family).
ErrorTypePtr rpc_exception_type();
// The descriptor of a local error kind by its kind() name; the general
// kind ("Exception") for a name the table does not hold.
ErrorTypePtr local_error_type(std::string_view kind);
// The type of an error object: its own for an RPCError, else the local
// kind's descriptor.
ErrorTypePtr type_of(const std::exception& e);

// An error rebuilt from an error reply: an RPCException of its own type.
// Its message and its type's name are the peer's text: a report shows them
// escaped, and cut when long.
class RPCError : public RPCException {
  public:
    RPCError(ErrorTypePtr type, std::string message);
    const char* kind() const noexcept override { return type_->name.c_str(); }
    const char* shown_kind() const noexcept override { return shown_kind_.c_str(); }
    const ErrorTypePtr& type() const noexcept { return type_; }

  private:
    ErrorTypePtr type_;
    std::string shown_kind_;
};

// Rebuilds the error of an error reply. With "exception_qualname": a new
// family type (plain name after the last ".", module "exception_module" or
// kMainModule) based on `invoked`; without it, an error of `invoked`
// itself. The message is "exception" (its text form when not a string).
RPCError from_wire(const Json& reply, ErrorTypePtr invoked = rpc_exception_type());
// A new family type with the names of `local`, based on `invoked`.
ErrorTypePtr from_class(const ErrorTypePtr& local, ErrorTypePtr invoked = rpc_exception_type());

// S is a subtype of T: S is T or derives from it; failing that, when T is
// of the family, S's qualified and module names equal T's (S alone
// compared, not its bases).
bool is_subclass(const ErrorTypePtr& s, const ErrorTypePtr& t);
bool is_instance(const std::exception& e, const ErrorTypePtr& t);

// The module name a rebuilt type gets when the reply names none.
inline constexpr std::string_view kMainModule = "__main__";

// The error reply for an error raised by a dispatcher.
Json error_reply(const std::exception& e);

}  // namespace nerio::nbx::zmq

/*
 * Builds RPC requests, reads replies, and carries errors over the wire as a message, a qualified
 * name and a module. error_reply writes a caught exception in that form; parse_rpc_reply turns
 * such a reply back into a thrown RPCError through from_wire. Local kinds come from a fixed
 * registry holding one type object per kind, while types made from the wire are new objects each
 * time. That is why is_subclass compares pointers first and then, for RPC types, names.
 */
#include "nerio/nbx/zmq/rpc.hpp"

#include <map>
#include <mutex>

#include "nerio/nbx/json.hpp"

namespace nerio::nbx::zmq {

std::string wire_dumps(const Json& value) {
    return nbx::json::dumps(value);
}

Json wire_loads(std::string_view text) {
    return nbx::json::loads(text);
}

// Positional arguments take precedence: named ones are used only when there are none, and with
// neither the request has no "params". Calling "add" with 1 and 2 gives {"request": "add",
// "params": [1, 2]}.
Json create_rpc_data(std::string_view func, const CallArgs& params) {
    Json request = Json::object();
    request["request"] = std::string(func);
    if (!params.args.empty()) {
        Json a = Json::array();
        for (const auto& v : params.args) a.push_back(v);
        request["params"] = std::move(a);
    } else if (!params.kwargs.empty()) {
        Json k = Json::object();
        for (const auto& [name, v] : params.kwargs) k[name] = v;
        request["params"] = std::move(k);
    }
    return request;
}

namespace {

// A string is taken as it is, since dumping it would add quotes; other values become their JSON
// text, so 5 gives "5".
std::string text_of(const Json& v) {
    return v.is_string() ? v.get<std::string>() : wire_dumps(v);
}

}  // namespace

// An exception is looked for before the result, so it wins if both are there. A "reply" that is
// present but null is a valid result and is returned; only a missing one is a KeyError.
Json parse_rpc_reply(const std::optional<Json>& reply) {
    if (!reply || reply->is_null()) throw RuntimeError("RPC call aborted");
    if (!reply->is_object())
        throw ValueError("RPC reply is neither an object nor null: " + wire_dumps(*reply));
    if (reply->contains("exception")) throw from_wire(*reply);
    auto it = reply->find("reply");
    if (it == reply->end()) throw KeyError("reply");
    return *it;
}

// --- error types ----------------------------------------------------------------

namespace {

struct Row {
    const char* kind;
    const char* module;
    const char* base;  // kind of the base, or null
};

// The system's fixed table of error kinds as they travel on the wire.
constexpr Row kTable[] = {
    {"Exception", "builtins", nullptr},
    {"RuntimeError", "builtins", "Exception"},
    {"NotImplementedError", "builtins", "RuntimeError"},
    {"ValueError", "builtins", "Exception"},
    {"UnicodeDecodeError", "builtins", "ValueError"},
    {"TypeError", "builtins", "Exception"},
    {"AttributeError", "builtins", "Exception"},
    {"LookupError", "builtins", "Exception"},
    {"IndexError", "builtins", "LookupError"},
    {"KeyError", "builtins", "LookupError"},
    {"AssertionError", "builtins", "Exception"},
    {"OverflowError", "builtins", "Exception"},
    {"ZeroDivisionError", "builtins", "Exception"},
    {"OSError", "builtins", "Exception"},
    {"TimeoutError", "builtins", "OSError"},
    {"BlockingIOError", "builtins", "OSError"},
    {"FileNotFoundError", "builtins", "OSError"},
    {"BrokenBarrierError", "threading", "RuntimeError"},
    {"LZMAError", "lzma", "Exception"},
    {"BadZipFile", "zipfile", "Exception"},
    {"ConfigParserError", "configparser", "Exception"},
    {"NoSectionError", "configparser", "ConfigParserError"},
    {"NoOptionError", "configparser", "ConfigParserError"},
    {"DuplicateSectionError", "configparser", "ConfigParserError"},
    {"DuplicateOptionError", "configparser", "ConfigParserError"},
    {"ParsingError", "configparser", "ConfigParserError"},
    {"MissingSectionHeaderError", "configparser", "ParsingError"},
    {"InterpolationError", "configparser", "ConfigParserError"},
    {"InterpolationMissingOptionError", "configparser", "InterpolationError"},
    {"InterpolationSyntaxError", "configparser", "InterpolationError"},
    {"InterpolationDepthError", "configparser", "InterpolationError"},
    {"UsageError", "nerio.utils.errors", "Exception"},
    {"ConfigurationError", "nerio.utils.errors", "RuntimeError"},
    {"MStarError", "nerio.utils.errors", "RuntimeError"},
    {"PLCFirmwareRebooted", "nerio.utils.errors", "RuntimeError"},
    {"EEPROMError", "nerio.utils.errors", "OSError"},
    {"OverwritingError", "nerio.utils.errors", "EEPROMError"},
    {"NotInitializedEEPROMError", "nerio.utils.errors", "EEPROMError"},
    {"NotYieldingException", "nerio.utils.errors", "RuntimeError"},
    {"NotAValueException", "nerio.nbx.messages", "Exception"},
    {"RPCException", "nerio.nbx.zmq.endpoint", "Exception"},
    {"Empty", "queue", "Exception"},
};

// Each kind has a single shared type object, so equal pointers mean the same local type. The map
// is filled once in the constructor and only read afterwards.
class Registry {
  public:
    static const Registry& get() {
        static const Registry* r = new Registry;  // never destroyed: types outlive statics
        return *r;
    }
    ErrorTypePtr find(std::string_view kind) const {
        auto it = types_.find(std::string(kind));
        return it == types_.end() ? nullptr : it->second;
    }

  private:
    Registry() {
        for (const Row& row : kTable) {
            auto t = std::make_shared<ErrorType>();
            t->name = row.kind;
            t->qualname = row.kind;
            t->module = row.module;
            // The base must stand above its row in the table: at() throws for a kind not yet
            // entered.
            if (row.base) t->base = types_.at(row.base);
            t->rpc_family = std::string_view(row.kind) == "RPCException";
            types_.emplace(row.kind, std::move(t));
        }
    }
    std::map<std::string, ErrorTypePtr, std::less<>> types_;
};

}  // namespace

ErrorTypePtr rpc_exception_type() {
    return Registry::get().find("RPCException");
}

ErrorTypePtr local_error_type(std::string_view kind) {
    auto t = Registry::get().find(kind);
    return t ? t : Registry::get().find("Exception");
}

// RPCError is tested first because it carries its own type, possibly one the registry does not
// know. An exception outside the Error family, such as std::bad_alloc, counts as plain
// "Exception".
ErrorTypePtr type_of(const std::exception& e) {
    if (auto* r = dynamic_cast<const RPCError*>(&e)) return r->type();
    if (auto* n = dynamic_cast<const Error*>(&e)) return local_error_type(n->kind());
    return local_error_type("Exception");
}

// `type` must not be null. Members are initialised in declaration order, so type_ has to be
// declared before shown_kind_, which reads it; the parameter is already moved from by then.
RPCError::RPCError(ErrorTypePtr type, std::string message)
    : RPCException(std::move(message)),
      type_(std::move(type)),
      shown_kind_(text::bare_or_quoted_cut(type_->name)) {
    set_shown_message(text::bare_or_quoted_cut(this->message()));
}

// Without a qualified name the error gets the type `invoked` itself. Otherwise a new type is made
// with `invoked` as its base, so catching by `invoked` also matches the remote error.
RPCError from_wire(const Json& reply, ErrorTypePtr invoked) {
    std::string message;
    if (reply.is_object()) {
        auto ex = reply.find("exception");
        if (ex != reply.end()) message = text_of(*ex);
    }
    if (!reply.is_object() || !reply.contains("exception_qualname"))
        return RPCError(invoked, message);
    auto t = std::make_shared<ErrorType>();
    t->qualname = text_of(reply.at("exception_qualname"));
    // The short name is what follows the last dot: "Outer.Inner" gives "Inner", and "ValueError"
    // stays whole.
    const auto dot = t->qualname.rfind('.');
    t->name = dot == std::string::npos ? t->qualname : t->qualname.substr(dot + 1);
    auto mod = reply.find("exception_module");
    t->module = mod != reply.end() ? text_of(*mod) : std::string(kMainModule);
    t->base = std::move(invoked);
    t->rpc_family = true;
    return RPCError(std::move(t), std::move(message));
}

// Makes the RPC counterpart of a local type, for matching remote errors. It is a separate object
// based on `invoked`, so it is no subclass of `local`; is_subclass pairs it with a wire type by
// qualified name and module.
ErrorTypePtr from_class(const ErrorTypePtr& local, ErrorTypePtr invoked) {
    auto t = std::make_shared<ErrorType>();
    t->name = local->name;
    t->qualname = local->qualname;
    t->module = local->module;
    t->base = std::move(invoked);
    t->rpc_family = true;
    return t;
}

// Walks the base chain by pointer, for example OverwritingError, EEPROMError, OSError, Exception.
// Failing that, an RPC type `t` also matches by name: a remote ValueError from "builtins" matches
// from_class of the local ValueError, but not the local type itself. This second test looks at `s`
// alone, not at its bases. Neither argument may be null.
bool is_subclass(const ErrorTypePtr& s, const ErrorTypePtr& t) {
    for (const ErrorType* p = s.get(); p; p = p->base.get())
        if (p == t.get()) return true;
    return t->rpc_family && s->qualname == t->qualname && s->module == t->module;
}

bool is_instance(const std::exception& e, const ErrorTypePtr& t) {
    return is_subclass(type_of(e), t);
}

// The counterpart of from_wire. For an RPCError the names are those of the type it carries, so an
// error passed on from another node keeps its remote name and module.
Json error_reply(const std::exception& e) {
    const ErrorTypePtr t = type_of(e);
    Json r = Json::object();
    r["exception"] = std::string(e.what());
    r["exception_qualname"] = t->qualname;
    r["exception_module"] = t->module;
    return r;
}

}  // namespace nerio::nbx::zmq

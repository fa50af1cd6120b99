// Channels: a node's message channels, which turn every signal and every
// message of their collection into a named property.
//
// For each message the first construction of a channel class installs, on
// that class, up to four kinds of property (table below); later
// constructions only check that what is there describes the same things:
//
//   signal         prefix + lower-case signal name  "signal;" + signal name
//   signal sender  "send_" + signal property        "signal sender;" + message
//   bunch          bunch_name (lower-case message)  "bunch;" + message
//   bunch sender   "send_" + bunch property         "bunch sender;" + message
//
// A message's options come from its `_channel` entry (a Signal whose fields
// are `prefix`, `ignores`, `bunch_name`, `bunch_only`). A name already taken
// on the class with another description fails the construction with
// "<name> is already set on <Class>, use signal prefix to customise property
// names" (signal properties and senders) or "... use bunch_name ..." (bunch
// properties and senders).
//
// Properties are reached by name: get("m_speed"), set("m_speed", 5), and the
// send operations get("send_m_speed") returns. After construction set()
// refuses names the channel does not know ("Unknown attribute: <name>").
//
// C++ has no class objects to hang properties on: each channel class gives
// a ChannelClass descriptor (its name, its base's descriptor and the names
// of its own operations) to the base constructor, and the construction hook
// that the base calls before the reset values are recorded is passed in
// the same way, since a constructor cannot reach the subclass's overrides.
// The property tables are guarded; accessors bind names, never objects, so
// one table serves every instance of its class and its subclasses.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nerio/nbx/messages.hpp"
#include "nerio/utils/toolkit_dicts.hpp"

namespace nerio::nbx {

// Where a caller stands in the source, for warnings that name the caller's
// line. Compilers whose library lacks std::source_location (the fuzzing
// build's clang) get the same two facts from the compiler's built-ins.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation here;
        here.file_ = file;
        here.line_ = line;
        return here;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }

  private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
#endif

// What a signal property reads and writes: a plain value, or a member of
// the signal's enumeration.
using SignalValue = std::variant<Json, EnumMember>;
// A message's signals as one map (the bunch property).
using Bunch = utils::AttrDict<SignalValue>;

// A send operation, named like the property that gave it. A signal
// sender takes an optional positional value (only the first counts); a
// bunch sender takes named values. Either writes what it is given, then
// sends the message once.
class SendOperation {
  public:
    using Fn = std::function<void(const std::vector<SignalValue>& args, const Bunch& kwargs)>;
    SendOperation(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    const std::string& name() const { return name_; }
    void operator()(const std::vector<SignalValue>& args = {}, const Bunch& kwargs = {}) const {
        fn_(args, kwargs);
    }

  private:
    std::string name_;
    Fn fn_;
};

using PropertyValue = std::variant<Json, EnumMember, Bunch, SendOperation>;

struct Property {
    enum class Kind { signal, signal_sender, bunch, bunch_sender };
    Kind kind;
    std::string name;
    std::string description;
    std::string message;
    std::string signal;  // signal kinds only
    bool use_enum = false;
};

// A channel class: its name, its base and its own operations (names a
// property may not take). Make one per class, as a function-local static.
class ChannelClass {
  public:
    ChannelClass(std::string name, const ChannelClass* base, std::vector<std::string> members = {});
    ChannelClass(const ChannelClass&) = delete;
    ChannelClass& operator=(const ChannelClass&) = delete;

    const std::string& name() const { return name_; }
    const ChannelClass* base() const { return base_; }
    // An installed property of this class or an ancestor, or null.
    std::shared_ptr<const Property> find_property(std::string_view name) const;
    // Whether this class or an ancestor has a member of that name
    // (property or operation); its description through `description`
    // (empty optional: a member without one).
    bool has_member(std::string_view name, std::optional<std::string>* description = nullptr) const;

  private:
    friend class Channel;
    void install(std::shared_ptr<const Property> p);

    std::string name_;
    const ChannelClass* base_;
    std::vector<std::string> members_;
    mutable std::mutex mutex_;
    utils::OrderedMap<std::shared_ptr<const Property>> properties_;
};

class Channel {
  public:
    // A message map, or a collection whose Message objects are shared.
    using Source = std::variant<CollectionSource, MessagesCollectionPtr>;
    // Adjusts the collection before the reset values are recorded.
    using InitHook = std::function<void(Channel&)>;

    // The descriptor of Channel itself.
    static const ChannelClass& channel_class();

    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const ChannelClass& klass() const { return *class_; }
    MessagesCollectionPtr messages() const;

    // Reads the property or instance member `name`; AttributeError
    // "'<Class>' object has no attribute '<name>'" for an unknown name.
    PropertyValue get(std::string_view name) const;
    // Assigns through the guard: a property's writer, or an instance member
    // store. AttributeError "Unknown attribute: <name>" once constructed, for
    // a name neither the instance nor its class has that does not begin with
    // "_". Assigning to a sender property is deprecated: it logs a warning
    // naming `where`, writes, then sends.
    void set(std::string_view name, PropertyValue value,
             SourceLocation where = SourceLocation::current());
    // Instance members of any kind (subclasses' own state), through the same
    // guard; the member "messages" takes a MessagesCollectionPtr.
    void set_member(std::string_view name, std::any value);
    std::any member(std::string_view name) const;

    // The (name, Message) pairs of the collection, in order, without decoding.
    std::vector<std::pair<std::string, MessagePtr>> message_iterator() const;
    // The (name, Signal) pairs of one message, leaving out "_" entries.
    static std::vector<std::pair<std::string, std::shared_ptr<Signal>>> signal_iterator(
        const Message& message);

    // Restores the reset values: every message, or those named in `only`;
    // `except` names messages and signals (in every message) left alone.
    // Pending received data of a restored message is dropped.
    virtual void reset(const std::vector<std::string>& except = {},
                       const std::vector<std::string>& only = {});

    // Maps a message to its wire form; the channel never calls it.
    virtual Json map_message_to_wire(const Message& message) = 0;
    // Transmits the message `name` with its current values.
    virtual void send_message(const std::string& name) = 0;

    bool constructed() const { return no_new_attr_; }

  protected:
    // `maps`: one or more message maps (IndexError "tuple index out of
    // range" for none); several are fused, the first holder of a name wins.
    Channel(const ChannelClass& cls, std::vector<Source> maps, InitHook init_messages = {});

  private:
    void install_properties();
    void install(const Property& p);
    void check_guard(std::string_view name) const;

    // Accessors bound to names.
    SignalValue signal_get(const Property& p) const;
    void signal_set(const Property& p, const SignalValue& v);
    Bunch bunch_get(const std::string& message) const;
    void bunch_set(const std::string& message, const Bunch& values);
    SendOperation sender_op(const Property& p);
    void deprecated_sender_set(const Property& p, const PropertyValue& v,
                               const SourceLocation& where);

    const ChannelClass* class_;
    mutable std::mutex mutex_;  // messages_ and members_
    MessagesCollectionPtr messages_;
    utils::OrderedMap<std::any> members_;
    std::atomic<bool> no_new_attr_{false};
};

}  // namespace nerio::nbx

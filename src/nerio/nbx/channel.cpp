/*
 * Turns the messages and signals of a channel into properties reached by name, kept in a table on
 * the channel's class and resolved against each instance's own collection. Construction fuses the
 * given maps, runs the hook, records reset values, installs the properties and then closes the
 * guard on new names; that order matters, as each step works on what the one before left. A later
 * get or set looks the name up along the class chain and hands the property to a signal, bunch or
 * sender accessor, which fetches the message afresh. The instance mutex covers the collection
 * pointer and the instance members, while each class descriptor guards its own table.
 */
#include "nerio/nbx/channel.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "nerio/utils/logging.hpp"

namespace nerio::nbx {

namespace {

logging::Logger& logger() {
    return logging::get_logger("nerio.nbx.channel");
}

// Names with a leading underscore pass the guard on new attributes even after construction; an
// empty name does not count as one.
bool is_bookkeeping(std::string_view name) {
    return !name.empty() && name.front() == '_';
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, so a char with its high bit set
    // must pass through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains_name(const std::vector<std::string>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// What a signal value is, in a sentence: "an integer", "a text", ...
std::string kind_name(const SignalValue& v) {
    if (std::holds_alternative<EnumMember>(v)) return "an enumeration member";
    const Json& j = std::get<Json>(v);
    if (j.is_number_integer()) return "an integer";
    if (j.is_number_float()) return "a decimal number";
    if (j.is_string()) return "a text";
    if (j.is_boolean()) return "a truth value";
    if (j.is_null()) return "no value";
    if (j.is_array()) return "a list";
    return "a map";
}

// An enumeration signal takes members only.
Json member_value(const SignalValue& v) {
    // What gets stored is the member's underlying value. A bare value is refused even if it equals
    // some member's value: 2 is an error where a member standing for 2 is accepted.
    if (const auto* m = std::get_if<EnumMember>(&v)) return m->value;
    throw AttributeError(fmt::format(
        "an enumeration signal takes a member of its enumeration, not {}", kind_name(v)));
}

// A plain signal stores a member as the value it stands for.
Json plain_value(const SignalValue& v) {
    if (const auto* m = std::get_if<EnumMember>(&v)) return m->value;
    return std::get<Json>(v);
}

// Narrows a property value to what one signal can hold; a bunch or a send operation is refused
// with TypeError.
SignalValue as_signal_value(const PropertyValue& v) {
    if (const auto* j = std::get_if<Json>(&v)) return *j;
    if (const auto* m = std::get_if<EnumMember>(&v)) return *m;
    throw TypeError("a signal takes a value or an enumeration member");
}

}  // namespace

// --- ChannelClass -------------------------------------------------------------

ChannelClass::ChannelClass(std::string name, const ChannelClass* base,
                           std::vector<std::string> members)
    : name_(std::move(name)), base_(base), members_(std::move(members)) {}

// Walks from this class towards its root, so the nearest definition wins. One class is locked at a
// time, and the shared pointer is copied under that lock, which keeps the property alive after the
// lock is gone.
std::shared_ptr<const Property> ChannelClass::find_property(std::string_view name) const {
    for (const ChannelClass* c = this; c; c = c->base_) {
        std::lock_guard lk(c->mutex_);
        if (const auto* p = c->properties_.get(name)) return *p;
    }
    return nullptr;
}

bool ChannelClass::has_member(std::string_view name,
                              std::optional<std::string>* description) const {
    // Same walk as find_property, but operation names count too. A property reports its
    // description, an operation an empty optional, which compares unequal to every description and
    // so makes Channel::install treat it as a clash.
    for (const ChannelClass* c = this; c; c = c->base_) {
        std::lock_guard lk(c->mutex_);
        if (const auto* p = c->properties_.get(name)) {
            if (description) *description = (*p)->description;
            return true;
        }
        if (contains_name(c->members_, name)) {
            if (description) description->reset();
            return true;
        }
    }
    return false;
}

void ChannelClass::install(std::shared_ptr<const Property> p) {
    // The key is copied out first because the next statements move p away; reading p->name in the
    // same call as the move would depend on argument evaluation order.
    std::string name = p->name;
    std::lock_guard lk(mutex_);
    properties_.insert_or_assign(std::move(name), std::move(p));
}

// --- Channel ------------------------------------------------------------------

const ChannelClass& Channel::channel_class() {
    // Channels keep a bare pointer to their descriptor, so it must outlive them; a function-local
    // static does, and is initialised once even with several threads.
    static const ChannelClass cls("Channel", nullptr,
                                  {"reset", "_init_messages", "_message_iterator",
                                   "_signal_iterator", "_map_message_to_wire", "_send_message"});
    return cls;
}

Channel::Channel(const ChannelClass& cls, std::vector<Source> maps, InitHook init_messages)
    : class_(&cls) {
    if (maps.empty()) throw IndexError("tuple index out of range");
    auto collection = std::make_shared<MessagesCollection>();
    // The first map holding a name gives its definition, at the place where
    // the name first occurs.
    for (const auto& src : maps) {
        // A shared collection contributes its own Message objects, so the reset fields and later
        // writes are seen by everyone holding them. A null pointer adds nothing.
        if (const auto* shared = std::get_if<MessagesCollectionPtr>(&src)) {
            if (!*shared) continue;
            for (const auto& [name, msg] : (*shared)->items())
                if (!collection->contains(name)) collection->set(name, msg);
        } else {
            // A plain map gets a new Message for each name not yet taken, so this channel does not
            // share it with the source.
            for (const auto& [name, signals] : std::get<CollectionSource>(src))
                if (!collection->contains(name))
                    collection->set(name, std::make_shared<Message>(signals));
        }
    }
    messages_ = std::move(collection);

    // The guard is still open here, so the hook may add instance members under any name, and
    // signals it changes have their new values recorded as reset values below.
    if (init_messages) init_messages(*this);

    // Gives every message an empty "_raw" entry and every signal a "_reset" copy of its current
    // value, the two things reset() works from.
    for (const auto& [name, msg] : message_iterator()) {
        msg->set_entry("_raw", Json(nullptr));
        for (const auto& [sname, sig] : signal_iterator(*msg))
            sig->set_field("_reset", sig->value());
    }
    install_properties();
    // Set last: from here on check_guard refuses unknown names. An exception earlier leaves no
    // constructed channel, though properties already installed stay on the class.
    no_new_attr_ = true;
}

// Hands out a copy of the pointer, so a caller can go on iterating its collection without the lock
// while set_member swaps in another.
MessagesCollectionPtr Channel::messages() const {
    std::lock_guard lk(mutex_);
    return messages_;
}

std::vector<std::pair<std::string, MessagePtr>> Channel::message_iterator() const {
    return messages()->items();
}

std::vector<std::pair<std::string, std::shared_ptr<Signal>>> Channel::signal_iterator(
    const Message& message) {
    return message.signals();
}

void Channel::install(const Property& p) {
    std::optional<std::string> existing;
    // A name already present is accepted when its description matches, which is how a second
    // instance of the class passes, and the first property stays in place. Any other description,
    // or an operation of that name, is an error.
    if (class_->has_member(p.name, &existing)) {
        if (existing == p.description) return;
        const bool signal_kind =
            p.kind == Property::Kind::signal || p.kind == Property::Kind::signal_sender;
        throw RuntimeError(
            fmt::format("{} is already set on {}, use {} to customise property names", p.name,
                        class_->name(), signal_kind ? "signal prefix" : "bunch_name"));
    }
    const_cast<ChannelClass*>(class_)->install(std::make_shared<const Property>(p));
}

// Derives the property names of each message. With prefix "m_", message "Motor" and signal "Speed"
// give m_speed, send_m_speed, motor and send_motor.
void Channel::install_properties() {
    for (const auto& [mname, msg] : message_iterator()) {
        std::string prefix;
        std::vector<std::string> ignores;
        std::string bunch_name = lower(mname);
        bool bunch_only = false;
        if (auto entry = msg->get("_channel")) {
            if (const auto* opts = std::get_if<std::shared_ptr<Signal>>(&*entry)) {
                const Signal& o = **opts;
                // Missing options are written back into the entry as defaults. o refers to that
                // same signal, so the reads below see them.
                if (!o.has_field("ignores")) (*opts)->set_field("ignores", Json::array());
                if (!o.has_field("prefix")) (*opts)->set_field("prefix", Json(""));
                if (!o.has_field("bunch_name")) (*opts)->set_field("bunch_name", Json(bunch_name));
                // A prefix or bunch_name that is not text is passed over and the default stays.
                // Given text is used as it stands, without lower-casing.
                const Json p = o.plain_field("prefix");
                if (p.is_string()) prefix = p.get<std::string>();
                const Json ig = o.plain_field("ignores");
                if (ig.is_array())
                    for (const auto& n : ig)
                        if (n.is_string()) ignores.push_back(n.get<std::string>());
                const Json bn = o.plain_field("bunch_name");
                if (bn.is_string()) bunch_name = bn.get<std::string>();
                // A boolean counts as itself; otherwise null, 0 and the empty text mean false and
                // other values, such as 1 or "yes", mean true.
                if (auto bo = o.get_field("bunch_only"))
                    if (const auto* j = std::get_if<Json>(&*bo))
                        bunch_only = j->is_boolean()
                                         ? j->get<bool>()
                                         : (!j->is_null() && *j != Json(0) && *j != Json(""));
            }
        }
        if (!bunch_only) {
            for (const auto& [sname, sig] : signal_iterator(*msg)) {
                // Ignored names are compared with the signal's original spelling, before prefix
                // and lower-casing.
                if (contains_name(ignores, sname)) continue;
                // The description leaves out the message, so equal signal names in two messages
                // pass here. The sender's description names the message, so with equal prefixes
                // the clash is raised at the sender's install.
                Property sp{Property::Kind::signal,
                            prefix + lower(sname),
                            "signal;" + sname,
                            mname,
                            sname,
                            sig->enum_type() != nullptr};
                install(sp);
                // The copy keeps signal and use_enum, which signal_set needs when the sender is
                // given a value.
                Property sender = sp;
                sender.kind = Property::Kind::signal_sender;
                sender.name = "send_" + sp.name;
                sender.description = "signal sender;" + mname;
                install(sender);
            }
        }
        // Installed for bunch_only messages as well; that option drops just the per-signal
        // properties.
        Property bp{Property::Kind::bunch, bunch_name, "bunch;" + mname, mname, {}, false};
        install(bp);
        Property bs = bp;
        bs.kind = Property::Kind::bunch_sender;
        bs.name = "send_" + bunch_name;
        bs.description = "bunch sender;" + mname;
        install(bs);
    }
}

// --- accessors ------------------------------------------------------------------

SignalValue Channel::signal_get(const Property& p) const {
    // The property holds names, so the lookup goes through this instance's collection, whichever
    // instance installed it.
    auto sig = messages()->at(p.message)->signal(p.signal);
    Json v = sig->value();
    if (!p.use_enum) return v;
    // use_enum was fixed when the property was installed, but the enumeration comes from this
    // instance's signal, which may have none; that is reported instead of dereferencing null.
    EnumType e = sig->enum_type();
    if (!e) {
        throw AttributeError(fmt::format("signal {} of message {} has no enumeration to read by",
                                         p.signal, p.message));
    }
    return e->from_value(v);
}

void Channel::signal_set(const Property& p, const SignalValue& v) {
    auto sig = messages()->at(p.message)->signal(p.signal);
    sig->set_value(p.use_enum ? member_value(v) : plain_value(v));
}

Bunch Channel::bunch_get(const std::string& message) const {
    auto msg = messages()->at(message);
    // Decoding is asked for before any signal is read, so the map is built from the decoded
    // values.
    msg->do_decoding();
    Bunch out;
    for (const auto& [name, sig] : signal_iterator(*msg)) {
        Json v = sig->value();
        // Unlike signal_get, this asks each signal itself whether it has an enumeration.
        if (EnumType e = sig->enum_type())
            out.insert_or_assign(name, e->from_value(v));
        else
            out.insert_or_assign(name, std::move(v));
    }
    return out;
}

void Channel::bunch_set(const std::string& message, const Bunch& values) {
    auto msg = messages()->at(message);
    // Values are written one by one in map order, so those ahead of a failing one stay written.
    for (const auto& [name, v] : values) {
        if (!msg->contains(name)) throw ValueError(fmt::format("Unknown signal {}", name));
        Entry e = msg->item(name);
        // An entry that exists but is not a signal, such as the null "_raw", is reported like an
        // unknown name.
        auto* sig = std::get_if<std::shared_ptr<Signal>>(&e);
        if (!sig) throw ValueError(fmt::format("Unknown signal {}", name));
        (*sig)->set_value((*sig)->enum_type() ? member_value(v) : plain_value(v));
    }
}

// The operation captures this channel by bare pointer and the property by copy, so it must not be
// called after the channel is gone. Arguments are checked and written before the send; an error
// there means nothing is sent.
SendOperation Channel::sender_op(const Property& p) {
    if (p.kind == Property::Kind::signal_sender) {
        return SendOperation(
            p.name, [this, p](const std::vector<SignalValue>& args, const Bunch& kwargs) {
                if (!kwargs.empty())
                    throw TypeError(fmt::format("{}() got an unexpected keyword argument", p.name));
                // Without an argument the message goes out with its current values.
                if (!args.empty()) signal_set(p, args.front());
                send_message(p.message);
            });
    }
    return SendOperation(
        p.name, [this, p](const std::vector<SignalValue>& args, const Bunch& kwargs) {
            if (!args.empty())
                throw TypeError(fmt::format("{}() takes 0 positional arguments but {} were given",
                                            p.name, args.size()));
            if (!kwargs.empty()) bunch_set(p.message, kwargs);
            send_message(p.message);
        });
}

void Channel::deprecated_sender_set(const Property& p, const PropertyValue& v,
                                    const SourceLocation& where) {
    logger().warning(
        "{}:{}: DeprecationWarning: Channel sender setter is deprecated, call it with args/kwargs "
        "instead",
        where.file_name(), where.line());
    // The value is checked and stored before send_message, so a wrong type throws without sending.
    if (p.kind == Property::Kind::signal_sender) {
        signal_set(p, as_signal_value(v));
    } else {
        const auto* b = std::get_if<Bunch>(&v);
        if (!b) throw TypeError("a bunch sender takes a map of signal values");
        bunch_set(p.message, *b);
    }
    send_message(p.message);
}

// --- member access ----------------------------------------------------------------

PropertyValue Channel::get(std::string_view name) const {
    {
        // Instance members are looked up before class properties. The lock ends with this block
        // because the accessors below call messages(), which takes the same non-recursive mutex.
        std::lock_guard lk(mutex_);
        if (const std::any* m = members_.get(name)) {
            // set() stores a PropertyValue, but set_member() may store any type; such a member can
            // be read through member() and not here.
            if (const auto* pv = std::any_cast<PropertyValue>(m)) return *pv;
            throw TypeError(fmt::format("member {} is not a property value", name));
        }
    }
    if (auto p = class_->find_property(name)) {
        switch (p->kind) {
            case Property::Kind::signal: {
                SignalValue v = signal_get(*p);
                // SignalValue and PropertyValue are different variants, so the alternative is
                // unwrapped and wrapped again.
                if (auto* m = std::get_if<EnumMember>(&v)) return *m;
                return std::get<Json>(v);
            }
            case Property::Kind::bunch:
                return bunch_get(p->message);
            case Property::Kind::signal_sender:
            case Property::Kind::bunch_sender:
                return const_cast<Channel*>(this)->sender_op(*p);
        }
    }
    throw AttributeError(fmt::format("'{}' object has no attribute '{}'", class_->name(), name));
}

void Channel::check_guard(std::string_view name) const {
    // Returns quietly when the name is allowed: one with a leading underscore, anything during
    // construction, an existing instance member, or a property or operation of the class chain.
    if (is_bookkeeping(name) || !no_new_attr_) return;
    {
        std::lock_guard lk(mutex_);
        if (name == "messages" || members_.contains(name)) return;
    }
    if (class_->has_member(name)) return;
    throw AttributeError(fmt::format("Unknown attribute: {}", name));
}

void Channel::set(std::string_view name, PropertyValue value, SourceLocation where) {
    check_guard(name);
    // Properties take precedence over instance members when writing, so a property name reaches
    // its signal or bunch and is not stored in members_.
    if (auto p = class_->find_property(name)) {
        switch (p->kind) {
            case Property::Kind::signal:
                signal_set(*p, as_signal_value(value));
                return;
            case Property::Kind::bunch: {
                const auto* b = std::get_if<Bunch>(&value);
                if (!b) throw TypeError("a bunch takes a map of signal values");
                bunch_set(p->message, *b);
                return;
            }
            case Property::Kind::signal_sender:
            case Property::Kind::bunch_sender:
                deprecated_sender_set(*p, value, where);
                return;
        }
    }
    set_member(name, std::any(std::move(value)));
}

void Channel::set_member(std::string_view name, std::any value) {
    // Must come before the lock, since check_guard takes the same mutex itself.
    check_guard(name);
    std::lock_guard lk(mutex_);
    if (name == "messages") {
        const auto* c = std::any_cast<MessagesCollectionPtr>(&value);
        if (!c) throw TypeError("messages takes a message collection");
        // Swaps the pointer and nothing more: no properties are installed and no reset values
        // recorded for the new collection, yet existing properties look their messages up in it
        // from now on.
        messages_ = *c;
        return;
    }
    members_.insert_or_assign(std::string(name), std::move(value));
}

// Gives back the stored object with its original type, for the caller to any_cast; class
// properties are not consulted.
std::any Channel::member(std::string_view name) const {
    std::lock_guard lk(mutex_);
    if (name == "messages") return messages_;
    if (const std::any* m = members_.get(name)) return *m;
    throw AttributeError(fmt::format("'{}' object has no attribute '{}'", class_->name(), name));
}

// --- reset ------------------------------------------------------------------------

void Channel::reset(const std::vector<std::string>& except, const std::vector<std::string>& only) {
    for (const auto& [mname, msg] : message_iterator()) {
        // An empty list means all messages. except is applied after only, so a message named in
        // both is left alone.
        if (!only.empty() && !contains_name(only, mname)) continue;
        if (contains_name(except, mname)) continue;
        // Received data is dropped for the whole message, even when except spares some of its
        // signals.
        if (msg->contains("_raw")) msg->set_entry("_raw", Json(nullptr));
        for (const auto& [sname, sig] : signal_iterator(*msg)) {
            if (contains_name(except, sname)) continue;
            // A signal without a recorded plain value, for example in a collection assigned after
            // construction, keeps what it has.
            if (auto r = sig->get_field("_reset"))
                if (const auto* j = std::get_if<Json>(&*r)) sig->set_value(*j);
        }
    }
}

}  // namespace nerio::nbx

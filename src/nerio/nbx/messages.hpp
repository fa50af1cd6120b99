// Run-time form of a node's bus messages.
//
// A MessagesCollection maps message names to Message objects, a Message maps
// signal names to Signal objects, and a Signal holds the fields of one
// signal, its current "value" among them. Received data is not decoded when
// it arrives: the bus reader stores the raw data with its decode function in
// the message's `_raw` entry, and the message decodes it the first time one
// of its signals is read, then runs the "postprocess" callbacks of the
// signals that changed.
//
// Thread safety: a message's entries and each signal's fields are guarded by
// their own locks, so the reading thread may store raw data while any other
// thread reads values. One decoding runs at a time per message; a store
// that arrives while a decoding runs stays pending for the next read.
// Accessors return copies (values are small), never references into a
// guarded map.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nerio/nbx/json.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/toolkit_dicts.hpp"

namespace nerio::nbx {

class Message;
class Signal;

// Raised by a member-style assignment of a signal name on a message; it
// carries no text.
class NotAValueException : public Error {
  public:
    NotAValueException() : Error(std::string{}) {}
    const char* kind() const noexcept override { return "NotAValueException"; }
};

// An enumeration that a signal's "enum" field names: the signal's value
// holds one member's value, the channel's properties read and write members.
class Enum;
struct EnumMember {
    const Enum* type = nullptr;
    std::string name;
    Json value;
    bool operator==(const EnumMember& o) const { return type == o.type && name == o.name; }
};

class Enum {
  public:
    Enum(std::string name, std::vector<std::pair<std::string, Json>> members);
    const std::string& name() const { return name_; }
    // The member whose value equals `value` (the first one with it);
    // ValueError "no <Name> member has the value <value>" otherwise.
    const EnumMember& from_value(const Json& value) const;
    // The member of that name; AttributeError when there is none.
    const EnumMember& operator[](std::string_view member_name) const;
    const std::vector<EnumMember>& members() const { return members_; }

  private:
    std::string name_;
    std::vector<EnumMember> members_;
};
using EnumType = std::shared_ptr<const Enum>;

// Which elements of an array value to replace, with start, stop and step
// as an extended slice gives them (none: the slice's default).
struct Slice {
    std::optional<std::ptrdiff_t> start;
    std::optional<std::ptrdiff_t> stop;
    std::optional<std::ptrdiff_t> step;
};

// A partial update of an array value. With step 1 the selected run is
// replaced by `values` (the array grows or shrinks when their counts
// differ); with another step the counts must match (ValueError otherwise).
// TypeError when the value is not an array, ValueError for step 0.
struct ArrayUpdate {
    Slice slice;
    std::vector<Json> values;
    void apply_to(Json& array_value) const;
};

// A new value of one signal, as a decode function delivers it.
using Update = std::variant<Json, ArrayUpdate>;
// What a decode function returns: signal name -> new value, in order.
using Decoded = std::vector<std::pair<std::string, Update>>;
// Turns raw data (bytes) into new values.
using DecodeFn = std::function<Decoded(const std::string& raw_data)>;

// The decode function of the bus's publications: the body's JSON object,
// member by member. JSONDecodeError for malformed text, TypeError for a
// body that is not an object.
Decoded decode_json_body(const std::string& raw_data);

// The body of a publication of `message`: one JSON object with the "value"
// of every signal whose name does not begin with "_", in the record's
// order, in the bus JSON form. Pending received data is not decoded. The
// text is complete before anything is sent: TypeError/ValueError for a
// value JSON cannot hold.
std::string encode_json_body(const Message& message);

// Called after a decoding with the message and the name of a signal that
// the decoding changed.
using PostProcess = std::function<void(Message& message, const std::string& signal_name)>;

// One field of a signal: a plain value, a postprocess callable or an
// enumeration.
using Field = std::variant<Json, PostProcess, EnumType>;
using FieldMap = utils::OrderedMap<Field>;

// Source maps: message name -> (signal name -> (field name -> value)).
using MessageSource = utils::OrderedMap<FieldMap>;
using CollectionSource = utils::OrderedMap<MessageSource>;

class Signal {
  public:
    // A copy of `fields` whose "value" is a deep copy of the source's, or
    // the integer 0 when the source has none (or holds no plain value).
    explicit Signal(const FieldMap& fields);

    Json value() const;
    void set_value(Json v);
    // Calls `fn` with the value under the signal's lock (no copy).
    template <class F>
    void with_value(F&& fn) const {
        std::lock_guard lk(mutex_);
        fn(value_locked());
    }
    // Applies a decoded new value in place (an ArrayUpdate keeps the array).
    void apply(const Update& update);

    bool has_field(std::string_view name) const;
    // KeyError when absent.
    Field field(std::string_view name) const;
    std::optional<Field> get_field(std::string_view name) const;
    void set_field(std::string_view name, Field f);
    // The "enum" field when it holds an enumeration, else null.
    EnumType enum_type() const;
    // The "postprocess" field when it holds a callable, else empty.
    PostProcess postprocess() const;
    // A plain field's value (KeyError when absent, TypeError when it is
    // not a plain value).
    Json plain_field(std::string_view name) const;
    // A copy of all fields.
    FieldMap fields() const;

  private:
    // The value, with the lock held. Every constructor and setter keeps a
    // plain "value" field in place.
    const Json& value_locked() const;

    mutable std::mutex mutex_;
    FieldMap fields_;
};

// The raw data of the latest update, waiting to be decoded.
struct Pending {
    DecodeFn decode_fn;
    std::string raw_data;
};
using PendingPtr = std::shared_ptr<const Pending>;
// A message's callback entry: run on the bus reader's callback thread with
// the message and one update's decode function and raw data.
using MessageCallback =
    std::function<void(Message& message, const DecodeFn& decode_fn, const std::string& raw_data)>;

// One entry of a message: a signal (also the "_"-named ones made from the
// source map, such as "_channel"), a plain value (none, numbers: the
// timing entries), pending raw data, or a callback.
using Entry = std::variant<std::shared_ptr<Signal>, Json, PendingPtr, MessageCallback>;

class Message {
  public:
    // Each source field map becomes a new Signal (also when the source
    // already is one: see the overload).
    explicit Message(const MessageSource& signals);
    // New signals with their own copies of the given signals' values.
    explicit Message(const std::vector<std::pair<std::string, std::shared_ptr<Signal>>>& signals);

    // Item read: a name beginning with "_" gives the stored entry as it is;
    // any other name first applies pending raw data. KeyError when missing
    // (after the decoding).
    Entry item(std::string_view name);
    // The signal of that name, read as above; TypeError when the entry is
    // not a signal.
    std::shared_ptr<Signal> signal(std::string_view name);
    // Member-style read: an entry of that name (as item() reads it); else
    // AttributeError naming it.
    Entry attr(std::string_view name);
    // Member-style write: a name beginning with "_" stores the entry; any
    // other raises NotAValueException and stores nothing.
    void set_attr(std::string_view name, Entry value);

    // Applies the pending raw data: decodes it, sets the named signals'
    // values (names that are not signals of the message, and names
    // beginning with "_", are ignored: a remote peer cannot rewrite the
    // record's bookkeeping), clears `_raw`, then calls the changed signals'
    // postprocess callbacks in the decoded order. A failing decode or apply
    // leaves the data pending; a failing callback stops the later ones.
    void do_decoding();

    // Plain map behaviour, none of which decodes.
    void set_entry(std::string_view name, Entry value);
    std::optional<Entry> get(std::string_view name) const;
    bool contains(std::string_view name) const;
    std::size_t size() const;
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, Entry>> items() const;
    // The entries whose names do not begin with "_" that hold signals.
    std::vector<std::pair<std::string, std::shared_ptr<Signal>>> signals() const;

    // Calls `fn(name, signal)` for each signal entry not beginning with "_",
    // in order, under the message's lock (`fn` must not use the message).
    template <class F>
    void for_each_signal(F&& fn) const {
        std::lock_guard lk(mutex_);
        for (const auto& [name, e] : entries_) {
            if (!name.empty() && name.front() == '_') continue;
            if (const auto* s = std::get_if<std::shared_ptr<Signal>>(&e)) fn(name, **s);
        }
    }

    // A plain number entry (`_last_received`, `_period`, `_last_sent`), or
    // none when absent or not a number.
    std::optional<double> number_entry(std::string_view name) const;
    // Whether `_raw` holds data waiting to be decoded.
    bool has_pending() const;
    // Replaces the pending data (the bus reader's store).
    void store_raw(DecodeFn decode_fn, std::string raw_data);

  private:
    mutable std::mutex mutex_;  // entries_
    std::mutex decode_mutex_;   // one decoding at a time
    utils::OrderedMap<Entry> entries_;
};

using MessagePtr = std::shared_ptr<Message>;

class MessagesCollection {
  public:
    using Source = std::variant<MessagePtr, MessageSource>;

    MessagesCollection() = default;
    // Message objects are used unchanged (shared), signal maps become new
    // messages.
    explicit MessagesCollection(const utils::OrderedMap<Source>& messages);
    explicit MessagesCollection(const CollectionSource& messages);

    // KeyError when missing.
    MessagePtr at(std::string_view name) const;
    MessagePtr get(std::string_view name) const;
    bool contains(std::string_view name) const;
    std::size_t size() const;
    std::vector<std::pair<std::string, MessagePtr>> items() const;
    void set(std::string_view name, MessagePtr message);

  private:
    mutable std::mutex mutex_;
    utils::OrderedMap<MessagePtr> messages_;
};

using MessagesCollectionPtr = std::shared_ptr<MessagesCollection>;

}  // namespace nerio::nbx

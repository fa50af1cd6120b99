/*
 * Keeps received values as signals inside messages and puts off decoding until a value is wanted.
 * store_raw() parks the bytes with their decode function under "_raw"; item(), and through it
 * signal() and attr(), calls do_decoding(), which applies the updates to the signals and then runs
 * their postprocess callbacks. Names that begin with an underscore skip decoding, and map calls
 * such as get() and signals() leave pending data alone. Where locks nest, the order is decode
 * mutex, message mutex, signal mutex.
 */
#include "nerio/nbx/messages.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nerio::nbx {

namespace {

bool is_bookkeeping(std::string_view name) {
    return !name.empty() && name.front() == '_';
}

// Renders a value for error text with Python spellings. A value that cannot be serialised becomes
// a placeholder, so the lookup error in from_value() is still the one raised.
std::string value_repr(const Json& v) {
    if (v.is_string()) return text::quoted(v.get_ref<const std::string&>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    try {
        return json::dumps(v);
    } catch (const Error&) {
        return "<value>";
    }
}

}  // namespace

// --- Enum -------------------------------------------------------------------

Enum::Enum(std::string name, std::vector<std::pair<std::string, Json>> members)
    : name_(std::move(name)) {
    // Each member records the address of this Enum and member equality compares that pointer, so
    // the Enum must stay at one address while its members are in use.
    for (auto& [n, v] : members) members_.push_back(EnumMember{this, std::move(n), std::move(v)});
}

const EnumMember& Enum::from_value(const Json& value) const {
    for (const auto& m : members_)
        if (m.value == value) return m;
    throw ValueError(fmt::format("no {} member has the value {}", name_, value_repr(value)));
}

const EnumMember& Enum::operator[](std::string_view member_name) const {
    for (const auto& m : members_)
        if (m.name == member_name) return m;
    throw AttributeError(fmt::format("{}", member_name));
}

// --- ArrayUpdate ------------------------------------------------------------

void ArrayUpdate::apply_to(Json& array_value) const {
    if (!array_value.is_array())
        throw TypeError(fmt::format(
            "cannot apply an array update to a {} value: only an array has elements to replace",
            array_value.type_name()));
    const auto n = static_cast<std::ptrdiff_t>(array_value.size());
    const std::ptrdiff_t step = slice.step.value_or(1);
    if (step == 0) throw ValueError("cannot apply an array update whose slice has a step of 0");
    // Turns a slice bound into a usable position. Negative bounds count from the end, then the
    // result is limited to 0..n going forward or -1..n-1 going backward, where -1 is one before
    // the first element. With n = 5, a start of -2 gives 3 and a stop of 99 gives 5.
    auto clamp_index = [&](std::optional<std::ptrdiff_t> v, std::ptrdiff_t dflt) {
        // The default is returned before the negative adjustment: a backward slice's default stop
        // of -1 must stay -1, whereas an explicit -1 means the last element.
        if (!v) return dflt;
        std::ptrdiff_t i = *v;
        if (i < 0) i += n;
        if (step > 0) return std::clamp<std::ptrdiff_t>(i, 0, n);
        return std::clamp<std::ptrdiff_t>(i, -1, n - 1);
    };
    const std::ptrdiff_t start = clamp_index(slice.start, step > 0 ? 0 : n - 1);
    const std::ptrdiff_t stop = clamp_index(slice.stop, step > 0 ? n : -1);
    auto& arr = array_value.get_ref<Json::array_t&>();
    if (step == 1) {
        // A stop before the start selects nothing, so the end is raised to the start. With five
        // elements, start 4 and stop 1 erase nothing and insert before index 4.
        const std::ptrdiff_t end = std::max(start, stop);
        arr.erase(arr.begin() + start, arr.begin() + end);
        arr.insert(arr.begin() + start, values.begin(), values.end());
        return;
    }
    std::vector<std::ptrdiff_t> idx;
    // Positions are collected first so that the count can be checked before anything is written.
    // With five elements, step -2 and no bounds, i takes 4, 2, 0 and ends at -2.
    for (std::ptrdiff_t i = start; step > 0 ? i < stop : i > stop; i += step) idx.push_back(i);
    if (idx.size() != values.size())
        throw ValueError(fmt::format(
            "cannot apply an array update: its slice selects {} element{} and it brings {} "
            "value{}",
            idx.size(), idx.size() == 1 ? "" : "s", values.size(), values.size() == 1 ? "" : "s"));
    // Values follow slice order, so with a negative step the first value lands at the highest
    // selected index.
    for (std::size_t k = 0; k < idx.size(); ++k) arr[static_cast<std::size_t>(idx[k])] = values[k];
}

Decoded decode_json_body(const std::string& raw_data) {
    Json body = json::loads(raw_data);
    if (!body.is_object())
        throw TypeError(
            fmt::format("a message body must be a JSON object, not {}", body.type_name()));
    Decoded out;
    out.reserve(body.size());
    for (auto& [k, v] : body.items()) out.emplace_back(k, Update(std::move(v)));
    return out;
}

// Holds the message lock throughout and each signal's lock while its value is written, so values
// are read in place. A message with no signals gives {}.
std::string encode_json_body(const Message& message) {
    std::string out;
    out.reserve(256);
    out.push_back('{');
    bool first = true;
    message.for_each_signal([&](const std::string& name, const Signal& sig) {
        if (!first) out += ", ";
        first = false;
        text::json_append_string(out, name);
        out += ": ";
        sig.with_value([&](const Json& v) { text::json_append(out, v, /*allow_nan=*/true); });
    });
    out.push_back('}');
    return out;
}

// --- Signal -----------------------------------------------------------------

Signal::Signal(const FieldMap& fields) : fields_(fields) {
    const Field* v = fields_.get("value");
    // Establishes that "value" exists and holds Json, which value_locked() needs for its at() and
    // std::get.
    if (!v || !std::holds_alternative<Json>(*v)) fields_.insert_or_assign("value", Json(0));
}

const Json& Signal::value_locked() const {
    return std::get<Json>(fields_.at("value"));
}

Json Signal::value() const {
    std::lock_guard lk(mutex_);
    return value_locked();
}

void Signal::set_value(Json v) {
    std::lock_guard lk(mutex_);
    fields_.insert_or_assign("value", std::move(v));
}

void Signal::apply(const Update& update) {
    std::lock_guard lk(mutex_);
    if (const auto* upd = std::get_if<ArrayUpdate>(&update)) {
        Field& f = fields_["value"];
        if (!std::holds_alternative<Json>(f)) f = Json(0);
        // Edits the stored array under the lock. apply_to() makes its checks before its first
        // write, so an update it rejects leaves the value as it was.
        upd->apply_to(std::get<Json>(f));
    } else {
        fields_.insert_or_assign("value", std::get<Json>(update));
    }
}

bool Signal::has_field(std::string_view name) const {
    std::lock_guard lk(mutex_);
    return fields_.contains(name);
}

Field Signal::field(std::string_view name) const {
    std::lock_guard lk(mutex_);
    return fields_.at(name);
}

std::optional<Field> Signal::get_field(std::string_view name) const {
    std::lock_guard lk(mutex_);
    if (const Field* f = fields_.get(name)) return *f;
    return std::nullopt;
}

void Signal::set_field(std::string_view name, Field f) {
    std::lock_guard lk(mutex_);
    if (name == "value" && !std::holds_alternative<Json>(f))
        throw TypeError("a signal's value must be a plain value");
    fields_.insert_or_assign(std::string(name), std::move(f));
}

EnumType Signal::enum_type() const {
    std::lock_guard lk(mutex_);
    const Field* f = fields_.get("enum");
    if (!f) return nullptr;
    if (const auto* e = std::get_if<EnumType>(f)) return *e;
    return nullptr;
}

PostProcess Signal::postprocess() const {
    std::lock_guard lk(mutex_);
    const Field* f = fields_.get("postprocess");
    if (!f) return {};
    if (const auto* p = std::get_if<PostProcess>(f)) return *p;
    return {};
}

Json Signal::plain_field(std::string_view name) const {
    std::lock_guard lk(mutex_);
    const Field& f = fields_.at(name);
    if (const auto* j = std::get_if<Json>(&f)) return *j;
    throw TypeError(fmt::format("field {} of the signal is not a plain value", name));
}

FieldMap Signal::fields() const {
    std::lock_guard lk(mutex_);
    return fields_;
}

// --- Message ----------------------------------------------------------------

Message::Message(const MessageSource& signals) {
    for (const auto& [name, fields] : signals)
        entries_.insert_or_assign(name, std::make_shared<Signal>(fields));
}

Message::Message(const std::vector<std::pair<std::string, std::shared_ptr<Signal>>>& signals) {
    for (const auto& [name, sig] : signals)
        entries_.insert_or_assign(name, std::make_shared<Signal>(sig->fields()));
}

// Decoding comes before mutex_ is taken, because do_decoding() locks that non-recursive mutex
// itself. A returned signal is shared with the message, not a snapshot.
Entry Message::item(std::string_view name) {
    if (!is_bookkeeping(name)) do_decoding();
    std::lock_guard lk(mutex_);
    return entries_.at(name);
}

std::shared_ptr<Signal> Message::signal(std::string_view name) {
    Entry e = item(name);
    if (auto* s = std::get_if<std::shared_ptr<Signal>>(&e)) return *s;
    throw TypeError(fmt::format("entry {} of the message is not a signal", name));
}

Entry Message::attr(std::string_view name) {
    // Tested first, so asking for an unknown name fails without triggering a decoding.
    if (!contains(name)) throw AttributeError(fmt::format("the message has no entry '{}'", name));
    return item(name);
}

void Message::set_attr(std::string_view name, Entry value) {
    if (!is_bookkeeping(name)) throw NotAValueException();
    set_entry(name, std::move(value));
}

// Decodes without holding mutex_, so a slow decode function does not block store_raw() or the map
// calls. The decode function must not read a signal through item() on this message, as
// decode_mutex_ is held and not recursive.
void Message::do_decoding() {
    std::vector<std::pair<PostProcess, std::string>> deferred;
    {
        // A second reader waits here; once the first has succeeded and no newer data has come in,
        // it finds "_raw" cleared and returns.
        std::lock_guard decoding(decode_mutex_);
        PendingPtr pending;
        {
            std::lock_guard lk(mutex_);
            const Entry* raw = entries_.get("_raw");
            if (!raw) return;
            const auto* p = std::get_if<PendingPtr>(raw);
            if (!p || !*p) return;
            pending = *p;
        }
        const Decoded decoded = pending->decode_fn(pending->raw_data);
        for (const auto& [name, update] : decoded) {
            if (is_bookkeeping(name)) continue;
            std::shared_ptr<Signal> sig;
            {
                std::lock_guard lk(mutex_);
                const Entry* e = entries_.get(name);
                if (!e) continue;
                const auto* s = std::get_if<std::shared_ptr<Signal>>(e);
                if (!s) continue;
                sig = *s;
            }
            sig->apply(update);
            // Callbacks are only collected here: running one now would show it a partly updated
            // message and would deadlock if it read a signal, because decode_mutex_ is still held.
            if (PostProcess pp = sig->postprocess()) deferred.emplace_back(std::move(pp), name);
        }
        std::lock_guard lk(mutex_);
        // A newer store made meanwhile stays pending.
        Entry* raw = entries_.get("_raw");
        if (raw) {
            const auto* p = std::get_if<PendingPtr>(raw);
            // Compared by pointer, so a newer store with identical bytes still counts as new. The
            // entry becomes null instead of being removed, so the "_raw" key stays in the map.
            if (p && *p == pending) *raw = Json(nullptr);
        }
    }
    // Both message locks are released by now, so a callback may read or write this message. Such a
    // read can start another decoding, which works because the deferred list is local to this
    // call.
    for (const auto& [pp, name] : deferred) pp(*this, name);
}

void Message::set_entry(std::string_view name, Entry value) {
    std::lock_guard lk(mutex_);
    entries_.insert_or_assign(std::string(name), std::move(value));
}

std::optional<Entry> Message::get(std::string_view name) const {
    std::lock_guard lk(mutex_);
    if (const Entry* e = entries_.get(name)) return *e;
    return std::nullopt;
}

bool Message::contains(std::string_view name) const {
    std::lock_guard lk(mutex_);
    return entries_.contains(name);
}

std::size_t Message::size() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

std::vector<std::string> Message::keys() const {
    std::lock_guard lk(mutex_);
    return entries_.keys();
}

std::vector<std::pair<std::string, Entry>> Message::items() const {
    std::lock_guard lk(mutex_);
    return entries_.items();
}

// The pointers lead to the message's live signals, so values read through them later may have
// changed.
std::vector<std::pair<std::string, std::shared_ptr<Signal>>> Message::signals() const {
    std::lock_guard lk(mutex_);
    std::vector<std::pair<std::string, std::shared_ptr<Signal>>> out;
    for (const auto& [name, e] : entries_) {
        if (is_bookkeeping(name)) continue;
        if (const auto* s = std::get_if<std::shared_ptr<Signal>>(&e)) out.emplace_back(name, *s);
    }
    return out;
}

std::optional<double> Message::number_entry(std::string_view name) const {
    std::lock_guard lk(mutex_);
    const Entry* e = entries_.get(name);
    if (!e) return std::nullopt;
    const auto* j = std::get_if<Json>(e);
    if (!j || !j->is_number()) return std::nullopt;
    return j->get<double>();
}

// After a decoding "_raw" holds a JSON null, which is not a PendingPtr and so counts as nothing
// pending.
bool Message::has_pending() const {
    std::lock_guard lk(mutex_);
    const Entry* e = entries_.get("_raw");
    if (!e) return false;
    const auto* p = std::get_if<PendingPtr>(e);
    return p && *p;
}

// Each call makes a new Pending object, which gives do_decoding() a distinct pointer to compare.
// Updates are not queued here: after three stores without a read, only the third is decoded.
void Message::store_raw(DecodeFn decode_fn, std::string raw_data) {
    auto pending =
        std::make_shared<const Pending>(Pending{std::move(decode_fn), std::move(raw_data)});
    std::lock_guard lk(mutex_);
    entries_.insert_or_assign("_raw", PendingPtr(std::move(pending)));
}

// --- MessagesCollection -----------------------------------------------------

MessagesCollection::MessagesCollection(const utils::OrderedMap<Source>& messages) {
    for (const auto& [name, src] : messages) {
        // An existing message is shared, so its changes show in other collections that hold it; a
        // source map is built into a new one.
        if (const auto* m = std::get_if<MessagePtr>(&src))
            messages_.insert_or_assign(name, *m);
        else
            messages_.insert_or_assign(name,
                                       std::make_shared<Message>(std::get<MessageSource>(src)));
    }
}

MessagesCollection::MessagesCollection(const CollectionSource& messages) {
    for (const auto& [name, src] : messages)
        messages_.insert_or_assign(name, std::make_shared<Message>(src));
}

MessagePtr MessagesCollection::at(std::string_view name) const {
    std::lock_guard lk(mutex_);
    return messages_.at(name);
}

MessagePtr MessagesCollection::get(std::string_view name) const {
    std::lock_guard lk(mutex_);
    if (const MessagePtr* m = messages_.get(name)) return *m;
    return nullptr;
}

bool MessagesCollection::contains(std::string_view name) const {
    std::lock_guard lk(mutex_);
    return messages_.contains(name);
}

std::size_t MessagesCollection::size() const {
    std::lock_guard lk(mutex_);
    return messages_.size();
}

std::vector<std::pair<std::string, MessagePtr>> MessagesCollection::items() const {
    std::lock_guard lk(mutex_);
    return messages_.items();
}

void MessagesCollection::set(std::string_view name, MessagePtr message) {
    std::lock_guard lk(mutex_);
    messages_.insert_or_assign(std::string(name), std::move(message));
}

}  // namespace nerio::nbx

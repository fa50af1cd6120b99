// Attribute and merged dictionaries of the toolkit.
//
// - OrderedMap<V>: the plain map the others build on: text keys, values in
//   insertion order, KeyError ('key') on a missing key.
// - AttrDict<V>: an OrderedMap whose entries are also its attributes:
//   attr("a") reads the entry "a" (AttributeError when there is none),
//   set_attr/del_attr write and delete entries. There is one storage, so
//   item and attribute access always see the same entries. Objects are
//   identified by address: keep them in sets or as map keys by pointer.
// - FusedDicts<Map>: a read-only view over an ordered list of shared maps;
//   the first map holding a key answers. It holds no copies, so changes to
//   a member map show at once.
// - FlexibleList<T>: a vector that can return a copy of itself without
//   given elements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {

template <class V>
class OrderedMap {
  public:
    using key_type = std::string;
    using mapped_type = V;
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    // Later pairs with a key already given replace its value in place.
    OrderedMap(std::initializer_list<value_type> pairs) {
        for (const auto& p : pairs) insert_or_assign(p.first, p.second);
    }
    template <class It>
    OrderedMap(It first, It last) {
        for (; first != last; ++first) insert_or_assign(first->first, first->second);
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool contains(std::string_view key) const { return find_index(key).has_value(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // The value of `key`; KeyError when it is missing.
    const V& at(std::string_view key) const {
        if (auto i = find_index(key)) return items_[*i].second;
        throw KeyError(key);
    }
    V& at(std::string_view key) {
        if (auto i = find_index(key)) return items_[*i].second;
        throw KeyError(key);
    }
    // The value of `key`, added default-constructed when missing.
    V& operator[](std::string_view key) {
        if (auto i = find_index(key)) return items_[*i].second;
        return append(std::string(key), V{});
    }

    // Pointer to the value, or null when the key is missing.
    const V* get(std::string_view key) const {
        auto i = find_index(key);
        return i ? &items_[*i].second : nullptr;
    }
    V* get(std::string_view key) {
        auto i = find_index(key);
        return i ? &items_[*i].second : nullptr;
    }
    V get(std::string_view key, V fallback) const {
        if (auto i = find_index(key)) return items_[*i].second;
        return fallback;
    }

    // Adds the entry, or replaces the value keeping the entry's position.
    V& insert_or_assign(std::string key, V value) {
        if (auto i = find_index(key)) {
            items_[*i].second = std::move(value);
            return items_[*i].second;
        }
        return append(std::move(key), std::move(value));
    }

    // Removes the entry; false when there was none.
    bool erase(std::string_view key) {
        auto i = find_index(key);
        if (!i) return false;
        index_.erase(items_[*i].first);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*i));
        for (std::size_t k = *i; k < items_.size(); ++k) index_[items_[k].first] = k;
        return true;
    }
    // Removes the entry and returns its value; KeyError when missing.
    V pop(std::string_view key) {
        auto i = find_index(key);
        if (!i) throw KeyError(key);
        V v = std::move(items_[*i].second);
        erase(key);
        return v;
    }

    void update(const OrderedMap& other) {
        for (const auto& [k, v] : other) insert_or_assign(k, v);
    }
    void clear() {
        items_.clear();
        index_.clear();
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(items_.size());
        for (const auto& p : items_) out.push_back(p.first);
        return out;
    }
    std::vector<V> values() const {
        std::vector<V> out;
        out.reserve(items_.size());
        for (const auto& p : items_) out.push_back(p.second);
        return out;
    }
    const std::vector<value_type>& items() const { return items_; }

    // A plain copy (for an AttrDict too: the copy has no attribute access).
    OrderedMap copy() const { return OrderedMap(items_.begin(), items_.end()); }

    // Content equality, regardless of order.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a) {
            const V* o = b.get(k);
            if (!o || !(*o == v)) return false;
        }
        return true;
    }

  private:
    std::optional<std::size_t> find_index(std::string_view key) const {
        // Heterogeneous lookup needs C++20 transparent hashing; a temporary
        // key keeps it simple.
        auto it = index_.find(std::string(key));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    V& append(std::string key, V value) {
        index_.emplace(key, items_.size());
        items_.emplace_back(std::move(key), std::move(value));
        return items_.back().second;
    }

    std::vector<value_type> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

template <class V>
class AttrDict : public OrderedMap<V> {
  public:
    using OrderedMap<V>::OrderedMap;
    AttrDict() = default;
    // A one-level copy of a plain map: the same values, no later link.
    explicit AttrDict(const OrderedMap<V>& source) : OrderedMap<V>(source) {}
    // A source map, then named entries added after it.
    AttrDict(const OrderedMap<V>& source,
             std::initializer_list<typename OrderedMap<V>::value_type> named)
        : OrderedMap<V>(source) {
        for (const auto& p : named) this->insert_or_assign(p.first, p.second);
    }

    // The entry `name` read as an attribute; AttributeError when missing.
    const V& attr(std::string_view name) const {
        if (const V* v = this->get(name)) return *v;
        throw_missing(name);
    }
    V& attr(std::string_view name) {
        if (V* v = this->get(name)) return *v;
        throw_missing(name);
    }
    // Stores the entry `name` (added when new, replaced when present).
    void set_attr(std::string_view name, V value) {
        this->insert_or_assign(std::string(name), std::move(value));
    }
    // Removes the entry `name`; AttributeError when missing.
    void del_attr(std::string_view name) {
        if (!this->erase(name)) throw_missing(name);
    }

  private:
    [[noreturn]] static void throw_missing(std::string_view name) {
        throw AttributeError("the map has no entry '" + std::string(name) + "'");
    }
};

// Map requirements: key_type convertible to std::string_view, contains(),
// at(), and iteration over pairs whose `first` is the key.
template <class Map>
class FusedDicts {
  public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;

    FusedDicts() = default;

    // Appends `dict` at the lowest priority so far; the same map may come
    // twice. The view shares the map with its other holders.
    void add_dict(std::shared_ptr<const Map> dict) { dicts_.push_back(std::move(dict)); }

    // The value of the first member map holding `key`; KeyError otherwise.
    const mapped_type& at(const key_type& key) const {
        if (const mapped_type* v = get(key)) return *v;
        throw KeyError(key);
    }
    const mapped_type& operator[](const key_type& key) const { return at(key); }

    // Pointer to the first holder's value, or null.
    const mapped_type* get(const key_type& key) const {
        for (const auto& d : dicts_)
            if (d->contains(key)) return &d->at(key);
        return nullptr;
    }

    bool contains(const key_type& key) const { return get(key) != nullptr; }

    // Sum of the member maps' lengths: a key held by several maps counts
    // once per map, as iteration yields it.
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& d : dicts_) n += d->size();
        return n;
    }

    // Every key of the first map in its order, then of the second, ...
    std::vector<key_type> keys() const {
        std::vector<key_type> out;
        for (const auto& d : dicts_)
            for (const auto& p : *d) out.push_back(p.first);
        return out;
    }
    // (key, value) in iteration order; a repeated key carries the first
    // holder's value each time.
    std::vector<std::pair<key_type, const mapped_type*>> items() const {
        std::vector<std::pair<key_type, const mapped_type*>> out;
        for (const auto& k : keys()) out.emplace_back(k, get(k));
        return out;
    }
    std::vector<mapped_type> values() const {
        std::vector<mapped_type> out;
        for (const auto& k : keys()) out.push_back(*get(k));
        return out;
    }

    // Equal when the maps built from both views' items are equal.
    friend bool operator==(const FusedDicts& a, const FusedDicts& b) {
        return a.collapsed() == b.collapsed();
    }
    friend bool operator==(const FusedDicts& a, const OrderedMap<mapped_type>& b) {
        return a.collapsed() == b;
    }

    const std::vector<std::shared_ptr<const Map>>& dictionaries() const { return dicts_; }

  private:
    OrderedMap<mapped_type> collapsed() const {
        OrderedMap<mapped_type> m;
        for (const auto& [k, v] : items())
            if (!m.contains(k)) m.insert_or_assign(k, *v);
        return m;
    }

    std::vector<std::shared_ptr<const Map>> dicts_;
};

template <class T>
class FlexibleList : public std::vector<T> {
  public:
    using std::vector<T>::vector;

    // A new list without one element equal to `item`; ValueError when no
    // element equals it. This list is never changed.
    FlexibleList apart_from(const T& item) const { return without(std::span<const T>(&item, 1)); }

    // A new list without one equal element per given item (an item given
    // twice removes two); ValueError when an item has no equal element.
    FlexibleList apart_from(const std::vector<T>& items) const {
        return without(std::span<const T>(items));
    }
    // A braced list of items, `apart_from({})` included: no items, an equal
    // copy.
    FlexibleList apart_from(std::initializer_list<T> items) const {
        return without(std::span<const T>(items.begin(), items.size()));
    }

  private:
    FlexibleList without(std::span<const T> items) const {
        FlexibleList out(this->begin(), this->end());
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto it = std::find(out.begin(), out.end(), items[i]);
            if (it == out.end())
                throw ValueError("cannot leave out item " + std::to_string(i + 1) + " of " +
                                 std::to_string(items.size()) +
                                 ": no element equal to it is left in the list");
            out.erase(it);
        }
        return out;
    }
};

}  // namespace nerio::utils

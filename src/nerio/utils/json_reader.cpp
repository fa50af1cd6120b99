#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nerio/utils/text.hpp"

namespace nerio::text {
namespace {

using ObjectStorage = Json::object_t::Container;

// Builds the value from the parser's events. Objects are filled through
// their underlying vector so that no insertion scans the keys already there;
// a key index per object finds repeated keys instead.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        open(put(Json::object()));
        return true;
    }
    bool key(string_t& k) {
        Frame& top = stack_.back();
        auto& pairs = static_cast<ObjectStorage&>(top.value->get_ref<Json::object_t&>());
        std::size_t at = pairs.size();
        if (top.index.empty() && pairs.size() < kIndexFrom) {
            // Small objects: a scan is cheaper than an index.
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (pairs[i].first == k) {
                    at = i;
                    break;
                }
            }
        } else {
            if (top.index.empty()) {
                for (std::size_t i = 0; i < pairs.size(); ++i) top.index.emplace(pairs[i].first, i);
            }
            const auto [it, fresh] = top.index.try_emplace(k, pairs.size());
            at = it->second;
        }
        if (at == pairs.size()) pairs.emplace_back(std::move(k), nullptr);
        slot_ = &pairs[at].second;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open(put(Json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        // The parser hands over the concrete kind (parse_error,
        // out_of_range): thrown as the container's own parse throws it.
        throw ex;
    }

    Json take() { return std::move(root_); }

private:
    static constexpr std::size_t kIndexFrom = 16;

    struct Frame {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;
    };

    template <class V>
    Json* put(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }
    bool open(Json* container) {
        // The container lives in its parent's storage, which does not move
        // until the container is complete.
        stack_.push_back(Frame{container, {}});
        return true;
    }

    Json root_;
    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
};

}  // namespace

Json json_parse(std::span<const uint8_t> bytes) {
    Builder builder;
    Json::sax_parse(bytes.begin(), bytes.end(), &builder);
    return builder.take();
}

Json json_parse(std::string_view text) {
    Builder builder;
    Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

}  // namespace nerio::text

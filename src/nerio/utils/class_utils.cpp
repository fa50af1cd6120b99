#include "nerio/utils/class_utils.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "nerio/utils/errors.hpp"

namespace nerio::utils {

namespace {

// Hashed, not ordered: on 32-bit ARM (EABI) std::type_index's ordering is
// not a strict weak order once a class of internal linkage meets one of
// external linkage (both compare "not less"), which merges unrelated keys of
// an ordered map. Equality and hash agree on every platform.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::type_index, std::vector<std::type_index>> inheritors;
    std::unordered_map<std::type_index, std::vector<std::type_index>> mro;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The class's name as written in the source (the compiler's mangled name
// when it cannot be decoded).
std::string class_name(std::type_index cls) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(cls.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(cls.name());
}

// C3 merge of the bases' linearisations and the list of bases.
std::vector<std::type_index> c3(std::type_index cls,
                                std::vector<std::vector<std::type_index>> seqs) {
    std::vector<std::type_index> out{cls};
    for (;;) {
        std::erase_if(seqs, [](const auto& s) { return s.empty(); });
        if (seqs.empty()) return out;
        std::optional<std::type_index> pick;
        for (const auto& s : seqs) {
            const auto head = s.front();
            const bool in_tail = std::any_of(seqs.begin(), seqs.end(), [&](const auto& o) {
                return std::find(o.begin() + 1, o.end(), head) != o.end();
            });
            if (!in_tail) {
                pick = head;
                break;
            }
        }
        if (!pick)
            throw TypeError(fmt::format(
                "cannot record the class {}: its bases, in the order given, contradict the "
                "order of their own ancestors",
                class_name(cls)));
        out.push_back(*pick);
        for (auto& s : seqs)
            if (s.front() == *pick) s.erase(s.begin());
    }
}

}  // namespace

void InheritorTracker::define(std::type_index cls, const std::vector<std::type_index>& bases) {
    Registry& r = registry();
    std::lock_guard lk(r.mutex);
    std::vector<std::vector<std::type_index>> seqs;
    for (const auto& b : bases) {
        auto it = r.mro.find(b);
        seqs.push_back(it != r.mro.end() ? it->second : std::vector<std::type_index>{b});
    }
    seqs.push_back(bases);
    auto order = c3(cls, std::move(seqs));
    r.mro[cls] = order;
    for (auto it = order.begin() + 1; it != order.end(); ++it) r.inheritors[*it].push_back(cls);
}

std::vector<std::type_index> InheritorTracker::inheritors(std::type_index ancestor) {
    Registry& r = registry();
    std::lock_guard lk(r.mutex);
    auto it = r.inheritors.find(ancestor);
    return it == r.inheritors.end() ? std::vector<std::type_index>{} : it->second;
}

std::vector<std::type_index> InheritorTracker::linearisation(std::type_index cls) {
    Registry& r = registry();
    std::lock_guard lk(r.mutex);
    auto it = r.mro.find(cls);
    return it == r.mro.end() ? std::vector<std::type_index>{cls} : it->second;
}

}  // namespace nerio::utils

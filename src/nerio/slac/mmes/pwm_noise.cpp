/*
 * Reads typed values out of the nested noise-detector parameter map and computes the share of raw
 * samples that no expected band covers. The accessors throw TypeError when a node holds the wrong
 * kind of value. Scoring keeps no state: data, bands and bounds all come from the caller, who must
 * pass sorted samples if the bounds are to drop the extremes.
 */
#include "nerio/slac/mmes/pwm_noise.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes {

// --- the parameter map ---------------------------------------------------------

const NoiseParamMap& NoiseParam::map() const {
    if (const auto* m = std::get_if<std::shared_ptr<const NoiseParamMap>>(&value)) return **m;
    throw TypeError("a number is not a map of parameters");
}

double NoiseParam::number() const {
    if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    throw TypeError("a map of parameters is not a number");
}

int64_t NoiseParam::integer(std::string_view name) const {
    // Stricter than number(): a real is refused even when it is whole, so 2 passes and 2.0 throws.
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    const auto* d = std::get_if<double>(&value);
    throw TypeError(fmt::format("the noise-detector parameter{}{} must be an integer, not {}",
                                name.empty() ? "" : " ", name,
                                d ? "the real number " + text::float_repr(*d) : "a map"));
}

bool operator==(const NoiseParam& a, const NoiseParam& b) {
    // Integer 1 and real 1.0 differ here. Equal indices also make the std::get on b below valid;
    // maps then compare by content, not by pointer.
    if (a.value.index() != b.value.index()) return false;
    if (const auto* m = std::get_if<std::shared_ptr<const NoiseParamMap>>(&a.value))
        return **m == *std::get<std::shared_ptr<const NoiseParamMap>>(b.value);
    return a.value == b.value;
}

BandList default_duty_cycle_ranges() {
    return {{3, 7}, {8, 97}};
}

// --- scoring ---------------------------------------------------------------------

double noise_score(std::span<const uint16_t> data, const BandList& good_ranges,
                   const SampleBounds& bounds) {
    // Slice semantics: negative positions count from the end; positions
    // beyond either end are clamped.
    const auto n = static_cast<int64_t>(data.size());
    // With 32 samples, -4 becomes 28, -40 becomes 0 and 50 becomes 32.
    auto clamp = [n](int64_t i) {
        if (i < 0) i += n;
        return std::clamp<int64_t>(i, 0, n);
    };
    const int64_t first = clamp(bounds.start);
    const int64_t last = bounds.end ? clamp(*bounds.end) : n;
    int out_of_range = 0;
    // When first reaches or passes last, nothing is examined and the score is 0.
    for (int64_t i = first; i < last; ++i) {
        const double value = data[static_cast<std::size_t>(i)];
        // An empty band list makes each examined sample count as out of range.
        const bool good =
            std::any_of(good_ranges.begin(), good_ranges.end(),
                        [value](const Band& b) { return b.low <= value && value <= b.high; });
        if (!good) ++out_of_range;
    }
    // With bounds 2 and -2 only 28 samples are examined, so the score cannot exceed 28 / 32 =
    // 0.875.
    return out_of_range / 32.0;
}

double noise_score(std::span<const uint16_t> data, const BandList& good_ranges, int64_t ex_nfirst,
                   std::optional<int64_t> ex_nlast) {
    return noise_score(data, good_ranges, SampleBounds{ex_nfirst, ex_nlast});
}

}  // namespace nerio::slac::mmes

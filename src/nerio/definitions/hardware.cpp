/*
 * Builds the text that a failed from_value look-up puts in its ValueError, with one overload per
 * value type in the enumeration tables.
 */
#include "nerio/definitions/hardware.hpp"

namespace nerio::definitions::detail {

namespace {
std::string quote(std::string_view v) {
    return "'" + std::string(v) + "'";
}
const char* truth(bool b) {
    return b ? "True" : "False";
}
}  // namespace

std::string value_repr(std::string_view v) {
    return quote(v);
}

std::string value_repr(int v) {
    return std::to_string(v);
}

std::string value_repr(const std::optional<InputUse>& v) {
    if (!v) return "None";
    // The leading std::string makes + concatenate, since two char pointers cannot be added;
    // Aux_Ready_24V gives (True, None, 'Aux_Ready_24V').
    return std::string("(") + truth(v->flag) + ", " + (v->edge ? quote(*v->edge) : "None") + ", " +
           quote(v->name) + ")";
}

std::string value_repr(const std::optional<OutputUse>& v) {
    if (!v) return "None";
    return std::string("(") + truth(v->flag) + ", " + quote(v->name) + ")";
}

}  // namespace nerio::definitions::detail

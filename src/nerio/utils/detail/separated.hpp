// The layout of a list or map in one line, shared by the JSON text and the
// pretty-printer's one-line form: the items between the brackets with ", "
// between two of them.
#pragma once

#include <string>
#include <utility>

namespace nerio::text::detail {

template <class Items, class WriteItem>
void append_separated(std::string& out, char open, Items&& items, char close,
                      WriteItem&& write_item) {
    out.push_back(open);
    bool first = true;
    for (auto&& item : items) {
        if (!first) out += ", ";
        first = false;
        write_item(std::forward<decltype(item)>(item));
    }
    out.push_back(close);
}

}  // namespace nerio::text::detail

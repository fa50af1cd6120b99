/*
 * Checks order, lookup failures and sharing for the ordered map, its attribute-style variant, a
 * view over several maps and a list that hands out reduced copies. The view holds its member maps
 * by shared pointer, so later changes to them show through. AttrDict copies its source one level
 * deep, and apart_from() builds a new list, so the originals stay as they were.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "nerio/utils/toolkit_dicts.hpp"

namespace nerio::utils {
namespace {

TEST(AttrDict, ItemsAndAttributesShareOneStorage) {
    AttrDict<int> d(OrderedMap<int>{{"a", 12}});
    EXPECT_EQ(d.at("a"), 12);
    EXPECT_EQ(d.attr("a"), 12);
    d.set_attr("b", 75);
    EXPECT_EQ(d.at("b"), 75);
    d["c"] = 3;
    EXPECT_EQ(d.attr("c"), 3);
    // attr() gives a reference into the map, so assigning through it changes what at() returns.
    d.attr("c") = 4;
    EXPECT_EQ(d.at("c"), 4);
    d.del_attr("b");
    EXPECT_FALSE(d.contains("b"));
    try {
        d.del_attr("b");
        FAIL();
    } catch (const AttributeError& e) {
        EXPECT_EQ(e.message(), "the map has no entry 'b'");
    }
    // A missing key is an AttributeError by attribute, a KeyError by at() and a null pointer from
    // get().
    EXPECT_THROW(d.attr("nosuch"), AttributeError);
    EXPECT_THROW(d.at("nosuch"), KeyError);
    EXPECT_EQ(d.get("nosuch"), nullptr);
    // An entry named like a map operation is just an entry.
    d.set_attr("items", 5);
    EXPECT_EQ(d.attr("items"), 5);
    // The entries left are a, c and items: b was added and deleted again.
    EXPECT_EQ(d.items().size(), 3u);
}

TEST(AttrDict, NamedEntriesKeepOrderAndSourceIsCopiedOneLevel) {
    AttrDict<int> kw{{"a", 1}, {"b", 2}};
    EXPECT_EQ(kw.keys(), (std::vector<std::string>{"a", "b"}));

    auto inner = std::make_shared<OrderedMap<int>>(OrderedMap<int>{{"b", 1}});
    OrderedMap<std::shared_ptr<OrderedMap<int>>> src{{"n", inner}};
    AttrDict<std::shared_ptr<OrderedMap<int>>> d(src);
    // One level means that the pointer is copied and the inner map is shared.
    EXPECT_EQ(d.attr("n"), inner);  // the very object held by the source
    src.erase("n");
    EXPECT_TRUE(d.contains("n"));  // later changes of the source do not reach it

    // Named entries are laid over the source: x keeps its first place and takes the value 3, and y
    // is appended.
    AttrDict<int> merged(OrderedMap<int>{{"x", 1}}, {{"y", 2}, {"x", 3}});
    EXPECT_EQ(merged.keys(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(merged.at("x"), 3);
}

TEST(AttrDict, EqualityByContentIdentityByAddress) {
    AttrDict<int> a{{"k", 1}}, b{{"k", 1}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, (OrderedMap<int>{{"k", 1}}));
    // A set of pointers compares addresses, so two maps with equal content count as two entries.
    std::set<const AttrDict<int>*> s{&a, &b};
    EXPECT_EQ(s.size(), 2u);
    OrderedMap<int> plain = a.copy();
    static_assert(std::is_same_v<decltype(a.copy()), OrderedMap<int>>);
    EXPECT_EQ(plain, a);
}

TEST(OrderedMap, PopEraseAndReplaceKeepOrder) {
    OrderedMap<int> m{{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_EQ(m.pop("b"), 2);
    EXPECT_THROW(m.pop("b"), KeyError);
    // Overwriting keeps a key's place, while a new key goes to the end. With b popped, the order
    // is a, c, d.
    m.insert_or_assign("a", 9);
    m["d"] = 4;
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(m.at("d"), 4);
    EXPECT_EQ(m.get("zz", 7), 7);
}

using Map = OrderedMap<int>;

TEST(FusedDicts, EmptyView) {
    FusedDicts<Map> f;
    EXPECT_EQ(f.size(), 0u);
    EXPECT_TRUE(f.keys().empty());
    EXPECT_FALSE(f.contains("x"));
    try {
        f.at("x");
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "x");
    }
}

TEST(FusedDicts, FirstHolderWinsAndKeysRepeatPerMap) {
    auto a = std::make_shared<Map>(Map{{"x", 1}});
    auto b = std::make_shared<Map>(Map{{"x", 2}, {"y", 3}});
    FusedDicts<Map> f;
    f.add_dict(a);
    f.add_dict(b);
    EXPECT_EQ(f["x"], 1);
    EXPECT_EQ(f["y"], 3);
    // Keys are listed map by map in the order added: x from the first, then x and y from the
    // second. size() counts the repeats too.
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"x", "x", "y"}));
    EXPECT_EQ(f.size(), 3u);
    auto items = f.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(*items[0].second, 1);
    // This is the second map's x, yet its value is looked up through the view, so the first
    // holder's 1 appears again.
    EXPECT_EQ(*items[1].second, 1);
    EXPECT_EQ(*items[2].second, 3);
    EXPECT_EQ(f.values(), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(f.get("z"), nullptr);

    // The view sees later changes of a member map at once.
    b->insert_or_assign("w", 8);
    EXPECT_EQ(f.at("w"), 8);

    // The same map twice doubles its keys, not the answers.
    FusedDicts<Map> g;
    g.add_dict(a);
    g.add_dict(a);
    g.add_dict(b);
    // One key from each of the two entries of a, plus x, y and w from b.
    EXPECT_EQ(g.size(), 5u);
    EXPECT_EQ(g["x"], 1);
    // Equality goes by what each key answers and not by how often it is listed: f lists 4 keys and
    // g lists 5.
    EXPECT_TRUE(f == g);
    EXPECT_TRUE(f == (Map{{"x", 1}, {"y", 3}, {"w", 8}}));
    // The 2 in the second map is hidden by the first, so it does not count as the view's x.
    EXPECT_FALSE(f == (Map{{"x", 2}, {"y", 3}, {"w", 8}}));
}

TEST(FlexibleList, ApartFromLeavesTheListAlone) {
    const FlexibleList<int> l{1, 2, 1, 3};
    // Removes just the first equal element, so the later 1 stays.
    EXPECT_EQ(l.apart_from(1), (FlexibleList<int>{2, 1, 3}));
    // Each listed item takes out one element, so naming 1 twice removes both.
    EXPECT_EQ(l.apart_from(std::vector<int>{1, 1}), (FlexibleList<int>{2, 3}));
    EXPECT_THROW(l.apart_from(4), ValueError);
    EXPECT_EQ(l, (FlexibleList<int>{1, 2, 1, 3}));
    auto copy = l.apart_from(std::vector<int>{});
    EXPECT_EQ(copy, l);
    // Even with nothing to leave out, the result has storage of its own.
    EXPECT_NE(copy.data(), l.data());
    // An empty braced list is no items, not one value-initialised item: the
    // first would remove a 0, the second raise for a list without one.
    const FlexibleList<int> with_zero{0, 5};
    EXPECT_EQ(with_zero.apart_from({}), with_zero);
    EXPECT_EQ(l.apart_from({}), l);
    EXPECT_EQ(l.apart_from({1, 3}), (FlexibleList<int>{2, 1}));
    const FlexibleList<std::string> texts{"", "a"};
    EXPECT_EQ(texts.apart_from({}), texts);

    using Tup = std::tuple<int, int>;
    FlexibleList<Tup> tl{Tup{1, 2}, Tup{1, 1}};
    // A tuple is taken as one item to leave out, not as a list of items.
    EXPECT_EQ(tl.apart_from(Tup{1, 2}), (FlexibleList<Tup>{Tup{1, 1}}));
}

TEST(FlexibleList, AnItemWithoutAnEqualElementIsNamedByItsPlace) {
    const FlexibleList<int> l{1, 2, 1, 3};
    struct Case {
        std::vector<int> items;
        const char* message;
    };
    // Places count from 1. The list has two 1s, so the third 1 finds none left. In the last row 3
    // is found, 5 is not, and the message names that first failure.
    const Case cases[] = {
        {{4}, "cannot leave out item 1 of 1: no element equal to it is left in the list"},
        {{1, 1, 1}, "cannot leave out item 3 of 3: no element equal to it is left in the list"},
        {{3, 5, 2}, "cannot leave out item 2 of 3: no element equal to it is left in the list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            (void)l.apart_from(c.items);
            ADD_FAILURE() << "left out";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_EQ(l, (FlexibleList<int>{1, 2, 1, 3}));
}

}  // namespace
}  // namespace nerio::utils

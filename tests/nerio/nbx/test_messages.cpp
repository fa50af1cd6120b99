// Message collections: values, lazy decoding, array updates, postprocess.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "nerio/nbx/messages.hpp"

namespace nerio::nbx {
namespace {

// The value is taken by copy and moved into a single "value" entry, so a map built here shares no
// list with the caller's Json.
FieldMap fields(Json value) {
    return FieldMap{{"value", Field(std::move(value))}};
}

// The signal as stored, without decoding.
std::shared_ptr<Signal> stored(const Message& m, const char* name) {
    // Goes through get, which leaves a pending body undecoded, so tests can reach a signal even
    // while decoding would throw. The name must exist and hold a signal: the result is
    // dereferenced unchecked, and std::get throws on another kind of entry.
    return std::get<std::shared_ptr<Signal>>(*m.get(name));
}

// A decode function that counts its calls and records its input.
struct CountingDecoder {
    // Held through a shared pointer so that the closures made by fn() write to the same list the
    // test inspects, even after the function object has been copied into a message.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    DecodeFn fn() const {
        auto s = seen;
        return [s](const std::string& raw) {
            // Recorded before decoding, so a body that fails to decode would still be counted.
            s->push_back(raw);
            return decode_json_body(raw);
        };
    }
};

TEST(Signal, ValueRules) {
    // A signal built without a "value" field reads as 0 rather than failing, and its other fields
    // stay readable by name.
    Signal none(FieldMap{{"unit", Field(Json("V"))}});
    EXPECT_EQ(none.value(), Json(0));
    EXPECT_EQ(none.plain_field("unit"), Json("V"));

    FieldMap src = fields(Json::array({1, 2, 3}));
    Signal sig(src);
    // Slice 0 to 1 selects the first element only, so [1, 2, 3] becomes [9, 2, 3]. The update
    // changes the list in place, which is why the source map is checked afterwards: a shared list
    // would show the 9 there too.
    sig.apply(Update(ArrayUpdate{Slice{0, 1, {}}, {Json(9)}}));
    EXPECT_EQ(sig.value(), Json::array({9, 2, 3}));
    EXPECT_EQ(std::get<Json>(src.at("value")), Json::array({1, 2, 3}))
        << "the source keeps its own list";
}

TEST(Message, SignalsAreCopiedFromSignalObjects) {
    auto s = std::make_shared<Signal>(fields(Json::array({1})));
    Message m(std::vector<std::pair<std::string, std::shared_ptr<Signal>>>{{"A", s}});
    // The write goes to the message's own copy. The signal passed in must still hold [1], and the
    // two pointers must differ.
    m.signal("A")->set_value(Json(5));
    EXPECT_EQ(s->value(), Json::array({1}));
    EXPECT_NE(m.signal("A"), s);
}

TEST(MessagesCollection, SharesMessageObjects) {
    MessagesCollection a(CollectionSource{{"M", MessageSource{{"S", fields(1)}}}});
    // Built from a pointer to an existing message, not from a source map. Unlike signals, messages
    // are shared, so both collections must return the same object.
    MessagesCollection b(utils::OrderedMap<MessagesCollection::Source>{{"M", a.at("M")}});
    EXPECT_EQ(a.at("M"), b.at("M"));
    EXPECT_THROW((void)a.at("nosuch"), KeyError);
}

class DecodingTest : public ::testing::Test {
  protected:
    // Each test gets a fresh message. B has ten elements so that a slice update shows both its
    // edges. "_channel" is stored as a signal like the others, but its leading underscore puts it
    // among the bookkeeping entries that decoding leaves alone.
    MessagePtr msg = std::make_shared<Message>(
        MessageSource{{"A", fields(1)},
                      {"B", fields(Json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))},
                      {"_channel", fields(0)}});
    CountingDecoder dec;
};

TEST_F(DecodingTest, NothingPendingDecodesNothing) {
    EXPECT_EQ(msg->signal("A")->value(), Json(1));
    EXPECT_TRUE(dec.seen->empty());
}

TEST_F(DecodingTest, OnlyTheLatestStoreIsDecodedOnce) {
    msg->store_raw(dec.fn(), R"({"A": 2})");
    // The second store replaces the first before anything has read the message, so {"A": 2} never
    // reaches the decoder. The first read below decodes, the second finds nothing pending.
    msg->store_raw(dec.fn(), R"({"A": 3, "Z": 4})");
    EXPECT_EQ(msg->signal("A")->value(), Json(3));
    EXPECT_EQ(msg->signal("A")->value(), Json(3));
    EXPECT_EQ(*dec.seen, std::vector<std::string>{R"({"A": 3, "Z": 4})"});
    // A name that the body brings but the message does not have is dropped, not added.
    EXPECT_FALSE(msg->contains("Z"));
}

TEST_F(DecodingTest, WhichReadsDecode) {
    struct Read {
        const char* what;
        std::function<void(Message&)> read;
        bool decodes;
    };
    // Reads through item and attr decode first, even for a name that turns out to be missing,
    // since the lookup fails only after decoding. The two underscore names and the plain container
    // calls (items, keys, get, contains) leave the body pending.
    const Read reads[] = {
        {"item of a signal", [](Message& m) { (void)m.item("A"); }, true},
        {"member of a signal", [](Message& m) { (void)m.attr("B"); }, true},
        {"item of _raw", [](Message& m) { (void)m.item("_raw"); }, false},
        {"member of _channel", [](Message& m) { (void)m.attr("_channel"); }, false},
        {"items", [](Message& m) { (void)m.items(); }, false},
        {"keys", [](Message& m) { (void)m.keys(); }, false},
        {"get", [](Message& m) { (void)m.get("A"); }, false},
        {"contains", [](Message& m) { (void)m.contains("A"); }, false},
        {"missing item", [](Message& m) { EXPECT_THROW((void)m.item("nosuch"), KeyError); }, true},
    };
    for (const auto& r : reads) {
        msg->store_raw(dec.fn(), R"({"A": 7})");
        // Drops what earlier rows recorded, so the count below belongs to this one read.
        dec.seen->clear();
        r.read(*msg);
        EXPECT_EQ(dec.seen->size(), r.decodes ? 1u : 0u) << r.what;
        EXPECT_EQ(msg->has_pending(), !r.decodes) << r.what;
        // Rows that must not decode still hold their body here; decoding it now lets the next row
        // start with nothing pending.
        msg->do_decoding();
    }
}

TEST_F(DecodingTest, ABodyCannotRewriteBookkeeping) {
    msg->set_entry("_last_received", Json(1.5));
    // Three of the four names in the body are bookkeeping. Only "A" may get through: the receive
    // time stays 1.5 instead of 9, and "_channel" stays 0 instead of 5 although it is a signal.
    msg->store_raw(dec.fn(), R"({"_raw": 1, "_last_received": 9, "_channel": 5, "A": 2})");
    EXPECT_EQ(msg->signal("A")->value(), Json(2));
    EXPECT_EQ(msg->number_entry("_last_received"), 1.5);
    EXPECT_EQ(std::get<std::shared_ptr<Signal>>(msg->item("_channel"))->value(), Json(0));
    EXPECT_FALSE(msg->has_pending());
}

TEST_F(DecodingTest, ArrayUpdateChangesSelectedElementsInPlace) {
    // Ignores the raw text and returns an array update directly. The slice end is exclusive: 2 to
    // 5 selects indexes 2, 3 and 4, so 20, 30 and 40 land there and the 5 at index 5 stays.
    DecodeFn partial = [](const std::string&) {
        return Decoded{{"B", Update(ArrayUpdate{Slice{2, 5, {}}, {Json(20), Json(30), Json(40)}})}};
    };
    msg->store_raw(partial, "");
    EXPECT_EQ(msg->signal("B")->value(), Json::array({0, 1, 20, 30, 40, 5, 6, 7, 8, 9}));
}

TEST(ArrayUpdate, SliceForms) {
    struct Case {
        Slice slice;
        std::vector<Json> values;
        Json expected;                // null: an error is expected
        const char* error = nullptr;  // its message
    };
    const Json base = Json::array({0, 1, 2, 3, 4});
    // The slices work as in Python. Without a step the number of values may differ from the number
    // selected: the full slice with one value shrinks the list to [9], and 1 to 1 selects nothing
    // and inserts 7 before index 1. A start of -2 counts from the end, 5 - 2 = 3. With a step of
    // 2, indexes 0, 2 and 4 are selected and exactly three values are needed. A step of -1 fills
    // from the back, so the first value, 5, ends up last.
    const Case cases[] = {
        {Slice{{}, {}, {}}, {Json(9)}, Json::array({9})},
        {Slice{-2, {}, {}}, {Json(8), Json(9)}, Json::array({0, 1, 2, 8, 9})},
        {Slice{1, 1, {}}, {Json(7)}, Json::array({0, 7, 1, 2, 3, 4})},
        {Slice{{}, {}, 2}, {Json(7), Json(8), Json(9)}, Json::array({7, 1, 8, 3, 9})},
        {Slice{{}, {}, -1},
         {Json(5), Json(6), Json(7), Json(8), Json(9)},
         Json::array({9, 8, 7, 6, 5})},
        {Slice{{}, {}, 2},
         {Json(7)},
         nullptr,
         "cannot apply an array update: its slice selects 3 elements and it brings 1 value"},
        {Slice{{}, {}, 0}, {}, nullptr, "cannot apply an array update whose slice has a step of 0"},
    };
    for (const auto& c : cases) {
        Json v = base;
        ArrayUpdate u{c.slice, c.values};
        if (c.expected.is_null()) {
            try {
                u.apply_to(v);
                // Without this, an update that is wrongly accepted would skip the catch block and
                // its message check.
                ADD_FAILURE() << "applied";
            } catch (const ValueError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
            // A refused update must leave the list untouched, so the step and the count have to be
            // checked before the first element is written.
            EXPECT_EQ(v, base);
        } else {
            u.apply_to(v);
            EXPECT_EQ(v, c.expected);
        }
    }
    Json scalar = 3;
    try {
        ArrayUpdate{Slice{}, {}}.apply_to(scalar);
        ADD_FAILURE() << "applied";
    } catch (const TypeError& e) {
        EXPECT_EQ(e.message(),
                  "cannot apply an array update to a number value: only an array has elements "
                  "to replace");
    }
}

TEST_F(DecodingTest, PostprocessRunsAfterAllValuesInDecodedOrder) {
    std::vector<std::string> calls;
    auto pp = [&](Message& m, const std::string& name) {
        // Pending data must already be cleared when callbacks run; otherwise the signal reads
        // below would start decoding again from inside the decode.
        EXPECT_FALSE(m.has_pending());
        calls.push_back(name + "=" + m.signal("A")->value().dump() + "," +
                        m.signal("B")->value().dump());
    };
    msg->signal("A")->set_field("postprocess", PostProcess(pp));
    msg->signal("B")->set_field("postprocess", PostProcess(pp));
    CountingDecoder d;
    msg->store_raw(d.fn(), R"({"B": 6, "A": 5})");
    (void)msg->signal("A");
    // B comes first in the body, so its callback runs first, yet it already sees A=5. That holds
    // only if both values are applied before the first callback.
    EXPECT_EQ(calls, (std::vector<std::string>{"B=5,6", "A=5,6"}));
    EXPECT_EQ(d.seen->size(), 1u) << "a read inside a callback does not decode again";
}

TEST_F(DecodingTest, Failures) {
    // A failing decode leaves the data pending, and the next read tries again.
    int calls = 0;
    msg->store_raw(
        [&](const std::string&) -> Decoded {
            ++calls;
            throw ValueError("bad");
        },
        "x");
    EXPECT_THROW((void)msg->signal("A"), ValueError);
    EXPECT_THROW((void)msg->signal("A"), ValueError);
    EXPECT_EQ(calls, 2);

    // Malformed JSON from the wire: the same, with the reader's error.
    msg->store_raw(decode_json_body, "{\"A\": ");
    EXPECT_THROW((void)msg->signal("A"), JSONDecodeError);
    // Valid JSON, but a list and not an object of names, hence a TypeError. The store replaces the
    // malformed body that was still pending.
    msg->store_raw(decode_json_body, "[1]");
    EXPECT_THROW((void)msg->signal("A"), TypeError);

    // A failing apply keeps earlier values and the data pending, runs no callback.
    bool called = false;
    // Uses stored() because "[1]" is still pending, and signal() would try to decode it and throw.
    stored(*msg, "A")->set_field("postprocess",
                                 PostProcess([&](Message&, const std::string&) { called = true; }));
    msg->store_raw(
        [](const std::string&) {
            // The same name twice: the first update sets A to 11, then the array update meets that
            // number and throws. So 11 stays, while the body remains pending.
            return Decoded{{"A", Update(Json(11))}, {"A", Update(ArrayUpdate{Slice{}, {}})}};
        },
        "");
    EXPECT_THROW(msg->do_decoding(), TypeError);
    EXPECT_EQ(stored(*msg, "A")->value(), Json(11));
    EXPECT_TRUE(msg->has_pending());
    EXPECT_FALSE(called);

    // A failing callback: values applied, nothing pending, later callbacks skipped.
    int later = 0;
    msg->store_raw(decode_json_body, R"({"A": 1, "B": [1]})");
    // Again without decoding, so that both callbacks are in place before the body is applied. A's
    // callback throws first, which keeps B's from running, but B already has its new value [1].
    stored(*msg, "A")->set_field(
        "postprocess", PostProcess([](Message&, const std::string&) { throw RuntimeError("cb"); }));
    stored(*msg, "B")->set_field("postprocess",
                                 PostProcess([&](Message&, const std::string&) { ++later; }));
    EXPECT_THROW(msg->do_decoding(), RuntimeError);
    EXPECT_FALSE(msg->has_pending());
    EXPECT_EQ(later, 0);
    EXPECT_EQ(msg->signal("B")->value(), Json::array({1}));
}

TEST_F(DecodingTest, MemberWrites) {
    // A name that belongs to a signal refuses a plain value, and the signal keeps its 1. "_mine"
    // is no signal, so the value is stored as an ordinary entry.
    EXPECT_THROW(msg->set_attr("A", Json(5)), NotAValueException);
    EXPECT_EQ(msg->signal("A")->value(), Json(1));
    msg->set_attr("_mine", Json(5));
    EXPECT_EQ(std::get<Json>(*msg->get("_mine")), Json(5));
    try {
        (void)msg->attr("nosuch");
        ADD_FAILURE() << "found";
    } catch (const AttributeError& e) {
        EXPECT_EQ(e.message(), "the message has no entry 'nosuch'");
    }
}

}  // namespace
}  // namespace nerio::nbx

namespace nerio::nbx {
namespace {

TEST(EncodeJsonBody, SignalsOnlyInRecordOrder) {
    Message m(MessageSource{{"Voltage", FieldMap{{"value", Field(Json(230))}}},
                            {"_channel", FieldMap{}},
                            {"Enabled", FieldMap{{"value", Field(Json(true))}}}});
    m.set_entry("_last_sent", Json(1.5));
    // Writing uses the stored 230, not the pending 1. The bookkeeping entries "_channel" and
    // "_last_sent" are left out, and signals appear in the order the message was built.
    m.store_raw(decode_json_body, R"({"Voltage": 1})");  // not decoded by writing
    EXPECT_EQ(encode_json_body(m), R"({"Voltage": 230, "Enabled": true})");
    EXPECT_EQ(encode_json_body(m).size(), 33u);
    Message only_bookkeeping(MessageSource{{"_channel", FieldMap{}}});
    EXPECT_EQ(encode_json_body(only_bookkeeping), "{}");
    // A binary value has no JSON form, so encoding must throw rather than write something in its
    // place.
    Message bad(MessageSource{{"B", FieldMap{{"value", Field(Json::binary({1}))}}}});
    EXPECT_THROW((void)encode_json_body(bad), TypeError);
}

}  // namespace
}  // namespace nerio::nbx

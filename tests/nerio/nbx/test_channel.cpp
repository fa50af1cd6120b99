// Channels: property tables, clashes, senders, enumerations, reset, guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nerio/nbx/channel.hpp"

namespace nerio::nbx {
namespace {

// Builds the smallest signal definition, a lone "value" field. That value is also what reset goes
// back to.
FieldMap fields(Json value) {
    return FieldMap{{"value", Field(std::move(value))}};
}
// Turns each member of a JSON object into a field of its own, the shape in which a message's
// "_channel" entry is given.
FieldMap options(Json opts) {
    FieldMap f;
    for (auto& [k, v] : opts.items()) f.insert_or_assign(k, Field(v));
    return f;
}

// A channel whose sending records the message and its values.
class RecordingChannel : public Channel {
  public:
    RecordingChannel(const ChannelClass& cls, std::vector<Source> maps)
        : Channel(cls, std::move(maps)) {}
    // Sending is recorded in send_message below and never reaches a wire form, so null is enough
    // here.
    Json map_message_to_wire(const Message&) override { return nullptr; }
    // Reads the values at the moment of the call, so an entry such as "Motion Speed=5 Gear=1"
    // shows what had been written before the send.
    void send_message(const std::string& name) override {
        std::string values;
        for (const auto& [n, s] : signal_iterator(*messages()->at(name)))
            values += " " + n + "=" + s->value().dump();
        sent.push_back(name + values);
    }
    std::vector<std::string> sent;
};

// Each test installs on classes of its own: tables live as long as the process.
struct FreshClass {
    // Hangs the class under Channel's own, so inherited names such as reset take part in the clash
    // check. The name given here appears in the clash messages.
    explicit FreshClass(const char* name = "RecordingChannel")
        : cls(name, &Channel::channel_class()) {}
    ChannelClass cls;
};

// Motion has a signal prefix and Status has no options entry, so one map covers both forms. The
// values 0, 1, 230 and [0, 0] are the defaults that the reset test expects back.
CollectionSource motion_map() {
    return CollectionSource{
        {"Motion",
         MessageSource{
             {"Speed", fields(0)}, {"Gear", fields(1)}, {"_channel", options({{"prefix", "m_"}})}}},
        {"Status", MessageSource{{"Voltage", fields(230)}, {"Flags", fields(Json::array({0, 0}))}}},
    };
}

// Works just for properties that hold a plain value; for a bunch, an enumeration member or a
// sender std::get throws.
std::string text(const PropertyValue& v) {
    return std::get<Json>(v).dump();
}

TEST(Channel, InstallsNamedAndDescribedProperties) {
    FreshClass k;
    RecordingChannel ch(k.cls, {motion_map()});
    struct Expect {
        const char* name;
        const char* description;
    };
    // Names are lower-cased, and the prefix goes on signal names and their senders but not on the
    // bunch. A signal sender is described by its message, since calling it sends the whole
    // message.
    const Expect expected[] = {
        {"m_speed", "signal;Speed"},   {"send_m_speed", "signal sender;Motion"},
        {"m_gear", "signal;Gear"},     {"send_m_gear", "signal sender;Motion"},
        {"motion", "bunch;Motion"},    {"send_motion", "bunch sender;Motion"},
        {"voltage", "signal;Voltage"}, {"send_voltage", "signal sender;Status"},
        {"status", "bunch;Status"},    {"send_status", "bunch sender;Status"},
    };
    for (const auto& e : expected) {
        auto p = k.cls.find_property(e.name);
        // An assertion and not an expectation, because p is dereferenced next.
        ASSERT_TRUE(p) << e.name;
        EXPECT_EQ(p->description, e.description);
    }
    // The options entry sits among the signals of its message but must not become a property.
    EXPECT_FALSE(k.cls.find_property("_channel"));
    EXPECT_FALSE(k.cls.find_property("speed"));
    // The options entry got its defaults written in.
    auto opts = std::get<std::shared_ptr<Signal>>(*ch.messages()->at("Motion")->get("_channel"));
    // The default bunch name is the message name in lower case.
    EXPECT_EQ(opts->plain_field("bunch_name"), Json("motion"));
    EXPECT_EQ(opts->plain_field("ignores"), Json::array());
}

TEST(Channel, OptionsIgnoresBunchNameBunchOnly) {
    FreshClass k;
    RecordingChannel ch(
        k.cls,
        {CollectionSource{
            {"Motion",
             MessageSource{{"Speed", fields(0)},
                           {"Gear", fields(1)},
                           {"_channel", options({{"ignores", {"Gear"}}, {"bunch_name", "Move"}})}}},
            {"Batt",
             MessageSource{{"Soc", fields(50)}, {"_channel", options({{"bunch_only", true}})}}},
        }});
    EXPECT_TRUE(k.cls.find_property("speed"));
    // Ignoring a signal removes both its property and its sender.
    EXPECT_FALSE(k.cls.find_property("gear"));
    EXPECT_FALSE(k.cls.find_property("send_gear"));
    // A bunch name given explicitly keeps its case, unlike the derived ones.
    EXPECT_TRUE(k.cls.find_property("Move"));
    EXPECT_TRUE(k.cls.find_property("send_Move"));
    // With bunch_only the signals get no properties, while the bunch and its sender remain.
    EXPECT_FALSE(k.cls.find_property("soc"));
    EXPECT_TRUE(k.cls.find_property("send_batt"));
    // An ignored signal is still in the bunch, both ways.
    ch.set("Move", Bunch{{"Gear", Json(4)}});
    const auto b = std::get<Bunch>(ch.get("Move"));
    EXPECT_EQ(std::get<Json>(b.at("Gear")), Json(4));
}

TEST(Channel, ClashesNameTheProperty) {
    struct Case {
        const char* what;
        CollectionSource map;
        const char* error;
    };
    // In the first case x is taken as well, yet send_x is named, so a signal's sender is installed
    // before its property. In the third send_reset is free, and the clash shows at reset itself.
    // In the second the two message names fall together once lower-cased.
    const Case cases[] = {
        {"same signal in two messages",
         CollectionSource{{"A", MessageSource{{"X", fields(0)}}},
                          {"B", MessageSource{{"X", fields(0)}}}},
         "send_x is already set on Clash, use signal prefix to customise property names"},
        {"message names differing in case",
         CollectionSource{{"Motion", MessageSource{{"X", fields(0)}}},
                          {"MOTION", MessageSource{{"Y", fields(0)}}}},
         "motion is already set on Clash, use bunch_name to customise property names"},
        {"a signal named like an operation",
         CollectionSource{{"A", MessageSource{{"Reset", fields(0)}}}},
         "reset is already set on Clash, use signal prefix to customise property names"},
    };
    for (const auto& c : cases) {
        // A new class for each case, or the names left by the previous one would cause clashes of
        // their own.
        FreshClass k("Clash");
        try {
            RecordingChannel ch(k.cls, {c.map});
            ADD_FAILURE() << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
}

TEST(Channel, SecondInstanceSharesTheTableNotTheValues) {
    FreshClass k;
    RecordingChannel a(k.cls, {motion_map()});
    // Installing the same names again for a second instance of the class must not count as a
    // clash.
    RecordingChannel b(k.cls, {motion_map()});
    a.set("m_speed", Json(10));
    EXPECT_EQ(text(a.get("m_speed")), "10");
    // The property lives in the shared table but reads the instance's own messages, so the write
    // to a does not show in b.
    EXPECT_EQ(text(b.get("m_speed")), "0");
    // A subclass sees the base class's properties.
    ChannelClass sub("SubChannel", &k.cls);
    // Names that the base class already holds from the same map do not clash here either.
    RecordingChannel c(sub, {motion_map()});
    EXPECT_FALSE(sub.find_property("m_speed") == nullptr);
}

TEST(Channel, SendOperations) {
    FreshClass k;
    RecordingChannel ch(k.cls, {motion_map()});
    // Reading a sender property sends nothing; it yields an operation that can be kept and called
    // repeatedly.
    auto send_speed = std::get<SendOperation>(ch.get("send_m_speed"));
    EXPECT_EQ(send_speed.name(), "send_m_speed");
    send_speed();
    // The first positional argument is written to the signal before the message is sent.
    send_speed({Json(5)});
    // Just the first argument counts: Speed becomes 7, while the 6 is dropped and Gear stays 1.
    send_speed({Json(7), Json(6)});
    auto send_motion = std::get<SendOperation>(ch.get("send_motion"));
    send_motion();
    // A bunch writes its signals by name and is followed by a single send.
    send_motion({}, Bunch{{"Speed", Json(1)}, {"Gear", Json(2)}});
    EXPECT_THAT(ch.sent, ::testing::ElementsAre("Motion Speed=0 Gear=1", "Motion Speed=5 Gear=1",
                                                "Motion Speed=7 Gear=1", "Motion Speed=7 Gear=1",
                                                "Motion Speed=1 Gear=2"));
    // Speed has to be written before Nope is refused for the next check to hold. That rests on the
    // bunch keeping insertion order; sorted by name, Nope would come first and Speed would stay 1.
    EXPECT_THROW(send_motion({}, Bunch{{"Speed", Json(3)}, {"Nope", Json(1)}}), ValueError);
    EXPECT_EQ(text(ch.get("m_speed")), "3")
        << "a signal written before the unknown one stays written";
    EXPECT_EQ(ch.sent.size(), 5u) << "no send after a failed write";
    try {
        ch.set("motion", Bunch{{"Nope", Json(1)}});
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown signal Nope");
    }
}

TEST(Channel, DeprecatedSenderAssignmentWarnsWritesSends) {
    FreshClass k;
    RecordingChannel ch(k.cls, {motion_map()});
    ::testing::internal::CaptureStderr();
    // The assignment must stay on the line directly below, because the warning is expected to name
    // that line. Anything put between the two, even a comment, makes set_line wrong.
    const int set_line = __LINE__ + 1;
    ch.set("send_m_speed", Json(9));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The warning points at the caller's file and line, not at a place inside the channel.
    EXPECT_THAT(err, ::testing::HasSubstr("test_channel.cpp:" + std::to_string(set_line) +
                                          ": DeprecationWarning: Channel sender setter is "
                                          "deprecated, call it with args/kwargs instead"));
    EXPECT_EQ(ch.sent, std::vector<std::string>{"Motion Speed=9 Gear=1"});
}

TEST(Channel, EnumerationSignals) {
    auto color = std::make_shared<const Enum>(
        "Color", std::vector<std::pair<std::string, Json>>{{"RED", Json(1)}, {"GREEN", Json(2)}});
    FieldMap f = fields(1);
    // The "enum" field sits beside "value", which keeps holding the raw number.
    f.insert_or_assign("enum", Field(EnumType(color)));
    FreshClass k;
    RecordingChannel ch(k.cls, {CollectionSource{{"Lamp", MessageSource{{"Color", f}}}}});
    EXPECT_EQ(std::get<EnumMember>(ch.get("color")).name, "RED");
    ch.set("color", (*color)["GREEN"]);
    // Assigning a member stores its number, so the message itself never holds the member.
    EXPECT_EQ(ch.messages()->at("Lamp")->signal("Color")->value(), Json(2));
    EXPECT_EQ(std::get<EnumMember>(std::get<Bunch>(ch.get("lamp")).at("Color")).name, "GREEN");
    try {
        // Refused although 2 is GREEN's value: the type of the assigned value decides, not whether
        // it would match.
        ch.set("color", Json(2));
        ADD_FAILURE() << "a plain number taken by an enumeration signal";
    } catch (const AttributeError& e) {
        EXPECT_EQ(e.message(),
                  "an enumeration signal takes a member of its enumeration, not an integer");
    }
    // Writing on the signal directly goes round the channel's check, so the unknown value is
    // noticed when the property is read.
    ch.messages()->at("Lamp")->signal("Color")->set_value(Json(7));
    try {
        (void)ch.get("color");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "no Color member has the value 7");
    }
}

TEST(Channel, ResetSelections) {
    struct Case {
        const char* what;
        // Both lists take message names, and except takes signal names too. An empty only selects
        // every message.
        std::vector<std::string> except, only;
        const char* speed;
        const char* voltage;
    };
    // Speed starts at 5 and voltage at 1, with defaults 0 and 230. In the last case except wins
    // over only: Motion is exempt and Status was not selected, so neither value changes.
    const Case cases[] = {
        {"everything", {}, {}, "0", "230"},
        {"only Motion", {}, {"Motion"}, "0", "1"},
        {"except signal Speed", {"Speed"}, {}, "5", "230"},
        {"only and except Motion", {"Motion"}, {"Motion"}, "5", "1"},
    };
    FreshClass k;
    for (const auto& c : cases) {
        // A new channel for each case brings back the defaults; sharing the class is fine because
        // its table holds no values.
        RecordingChannel ch(k.cls, {motion_map()});
        ch.set("m_speed", Json(5));
        ch.set("voltage", Json(1));
        ch.reset(c.except, c.only);
        EXPECT_EQ(text(ch.get("m_speed")), c.speed) << c.what;
        EXPECT_EQ(text(ch.get("voltage")), c.voltage) << c.what;
    }
    // Reset values are copies, and pending data is dropped undecoded.
    RecordingChannel ch(k.cls, {motion_map()});
    auto flags = ch.messages()->at("Status")->signal("Flags");
    // Changes the array in place to [7, 0]. Had the signal shared its storage with the default,
    // reset would bring back the 7.
    flags->apply(Update(ArrayUpdate{Slice{0, 1, {}}, {Json(7)}}));
    int decodes = 0;
    // A decoder that just counts its calls, so the test can tell dropped data from decoded data.
    ch.messages()->at("Status")->store_raw(
        [&](const std::string&) {
            ++decodes;
            return Decoded{};
        },
        "");
    ch.reset();
    EXPECT_EQ(flags->value(), Json::array({0, 0}));
    // Checked after the value has been read, so a decode delayed until that read would be counted
    // as well.
    EXPECT_EQ(decodes, 0);
}

TEST(Channel, AssignmentGuard) {
    FreshClass k;
    RecordingChannel ch(k.cls, {motion_map()});
    try {
        ch.set("nosuch", Json(1));
        ADD_FAILURE();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "Unknown attribute: nosuch");
    }
    // A leading underscore lets a name through the guard without any property behind it, and it
    // can be read back.
    EXPECT_NO_THROW(ch.set("_private", Json(1)));
    EXPECT_EQ(text(ch.get("_private")), "1");
    EXPECT_NO_THROW(ch.set_member("messages", std::make_shared<MessagesCollection>(motion_map())));
    // The property installed at construction still takes a write after the messages member has
    // been replaced.
    EXPECT_NO_THROW(ch.set("voltage", Json(2)));
    EXPECT_THROW((void)ch.get("nosuch"), AttributeError);
}

TEST(Channel, Construction) {
    FreshClass k;
    // At least one source is required.
    EXPECT_THROW(RecordingChannel(k.cls, {}), IndexError);
    // Two maps defining M: the first one's, where M first occurs.
    RecordingChannel ch(k.cls, {CollectionSource{{"A", MessageSource{{"X", fields(1)}}}},
                                CollectionSource{{"M", MessageSource{{"Y", fields(2)}}},
                                                 {"A", MessageSource{{"Z", fields(3)}}}}});
    const auto items = ch.message_iterator();
    // A occurs in both maps but is listed once, in the place the first map gives it.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].first, "A");
    // The first definition is taken whole: X is there and Z is not, so the two are not merged.
    EXPECT_TRUE(items[0].second->contains("X"));
    EXPECT_FALSE(items[0].second->contains("Z"));
    // A collection given is shared, not copied.
    auto shared = std::make_shared<MessagesCollection>(motion_map());
    FreshClass k2;
    RecordingChannel ch2(k2.cls, {shared});
    // Compares the message handles and not their contents, so a copy of the collection would fail.
    EXPECT_EQ(ch2.messages()->at("Motion"), shared->at("Motion"));
    // A property of a message this instance lacks fails with a key error.
    FreshClass k3;
    // Puts m_speed into the table of the class, where part finds it although it has no Motion
    // message.
    RecordingChannel full(k3.cls, {motion_map()});
    RecordingChannel part(k3.cls,
                          {CollectionSource{{"Status", MessageSource{{"Voltage", fields(0)}}}}});
    // The name is known to the class, so the failure comes from the message lookup and is not the
    // AttributeError of an unknown name.
    EXPECT_THROW((void)part.get("m_speed"), KeyError);
}

TEST(Channel, WriteAppliesPendingDataFirst) {
    FreshClass k;
    RecordingChannel ch(k.cls, {motion_map()});
    ch.messages()->at("Motion")->store_raw(decode_json_body, R"({"Speed": 3, "Gear": 4})");
    // The raw text must be decoded before this write. Decoded later, its Speed of 3 would
    // overwrite the 8.
    ch.set("m_speed", Json(8));
    EXPECT_EQ(text(ch.get("m_speed")), "8");
    // Gear shows that the pending data was applied and not simply thrown away by the write.
    EXPECT_EQ(text(ch.get("m_gear")), "4");
}

}  // namespace
}  // namespace nerio::nbx

/*
 * Checks the lookups between enumeration members and their values and names, first for the
 * controller hardware versions and then for the charger, monitor, BMS, input, output and
 * temperature types. Lookups are exact: an unknown value throws ValueError, whose text quotes the
 * value sought, and an unknown name throws KeyError. Round trips walk the list from members<T>(),
 * while fixed counts and the first and last members pin the length and ends of such lists. The
 * controller families are checked against the full member list, so a new version must be placed in
 * a family or named as an exception.
 */
#include <gtest/gtest.h>

#include <set>

#include "nerio/definitions/hardware.hpp"

namespace nerio::definitions {
namespace {

using HW = ControllerHardwareVersions;

TEST(HardwareVersions, ValueLookupIsExact) {
    EXPECT_EQ(from_value<HW>(""), HW::Undefined);
    EXPECT_EQ(from_value<HW>("pev_controller_v2020-1"), HW::PEV2020_1);
    EXPECT_EQ(from_value<HW>("qzm-cs-trvc--2025-1"), HW::TRVC2025_1);
    EXPECT_EQ(from_value<HW>("qzm-cs-dlcc--2025-1"), HW::DLCC2025_1);
    // A member's name, a value in upper case, a value with one dash where two belong, and a blank:
    // none of these near misses may be accepted.
    for (const char* bad : {"PEV2020_1", "PEV_CONTROLLER_V2020-1", "qzm-cs-trvc-2025-1", " "}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(from_value<HW>(bad), ValueError);
    }
    try {
        from_value<HW>("nope");
        // Without this line, a lookup that returned normally would let the test pass.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "no ControllerHardwareVersions member has the value 'nope'");
    }
}

TEST(HardwareVersions, ValueAndNameRoundTripForEveryMember) {
    auto all = members<HW>();
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all.front(), HW::Undefined);
    EXPECT_EQ(all.back(), HW::XWL_TKQ55310_D);
    for (HW m : all) {
        EXPECT_EQ(from_value<HW>(value(m)), m);
        EXPECT_EQ(from_name<HW>(name(m)), m);
    }
    EXPECT_EQ(name(HW::PEV2018_1), "PEV2018_1");
    EXPECT_EQ(value(HW::TRVC2025_2), "qzm-cs-trvc--2025-2");
    EXPECT_THROW(from_name<HW>("pev_controller_v2018-1"), KeyError);
}

TEST(HardwareVersions, FamiliesAreDisjointAndOrdered) {
    EXPECT_TRUE(in_family(QZM_CS_SECC_Rev3_Controllers, HW::DINV2024_1));
    EXPECT_FALSE(in_family(QZM_CS_SECC_Controllers, HW::DINV2024_1));
    EXPECT_EQ(QZM_CS_EVCC_Controllers[0], HW::PEV2018_1);
    EXPECT_EQ(QZM_CS_EVCC_Controllers[1], HW::PEV2020_1);
    EXPECT_EQ(QZM_CS_SECC_Controllers.size(), 4u);
    // A multiset keeps duplicates, so a member listed in two families would be counted twice
    // below; a plain set would hide that. The total of 11 is the 13 members less the two that
    // belong to no family.
    std::multiset<HW> seen;
    auto add = [&](const auto& fam) { seen.insert(fam.begin(), fam.end()); };
    add(QZM_CO_RPU1_Controllers);
    add(QZM_CS_SECC_Controllers);
    add(QZM_CS_SECC_Rev3_Controllers);
    add(QZM_CS_DLCC_Controllers);
    add(QZM_CS_EVCC_Controllers);
    add(QZM_CS_TRVC_Controllers);
    EXPECT_EQ(seen.size(), 11u);
    for (HW m : members<HW>()) {
        size_t expected = (m == HW::Undefined || m == HW::XWL_TKQ55310_D) ? 0 : 1;
        EXPECT_EQ(seen.count(m), expected) << name(m);
    }
}

TEST(OtherEnumerations, CountsAndValueLookups) {
    EXPECT_EQ(count<ChargerTypes>(), 14u);
    EXPECT_EQ(count<InsulationMonitorTypes>(), 2u);
    EXPECT_EQ(count<BMSTypes>(), 6u);
    EXPECT_EQ(count<Inputs>(), 13u);
    EXPECT_EQ(count<Outputs>(), 3u);
    EXPECT_EQ(count<Temperatures>(), 5u);

    EXPECT_EQ(from_value<ChargerTypes>("Brisolt_AC_25kW"), ChargerTypes::Brisolt_AC_25kW);
    EXPECT_EQ(from_value<BMSTypes>("Brisolt_Generic_v1"), BMSTypes::Brisolt_Generic_v1);
    // Same value text, two distinct members of distinct types.
    static_assert(!std::is_same_v<BMSTypes, ChargerTypes>);
    // A scoped enumeration does not convert to int by itself, so a member cannot be passed where
    // its number is meant.
    static_assert(!std::is_convertible_v<Temperatures, int>);
    EXPECT_EQ(value(BMSTypes::Brisolt_Generic_v1), value(ChargerTypes::Brisolt_Generic_v1));

    EXPECT_EQ(from_value<Temperatures>(2), Temperatures::NTC_A);
    try {
        from_value<Temperatures>(5);
        ADD_FAILURE() << "found";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "no Temperatures member has the value 5");
    }
    for (auto t : members<Temperatures>()) EXPECT_EQ(from_name<Temperatures>(name(t)), t);
}

TEST(OtherEnumerations, InputAndOutputRecords) {
    EXPECT_EQ(from_value<Inputs>(std::nullopt), Inputs::Not_Connected);
    EXPECT_EQ(from_value<Inputs>(InputUse{false, "falling", "Stop"}), Inputs::Stop);
    EXPECT_EQ(from_value<Inputs>(InputUse{true, std::nullopt, "Aux_Ready_24V"}),
              Inputs::Aux_Ready_24V);
    try {
        // One differing field is enough for a miss: Stop exists, but with 'falling'.
        from_value<Inputs>(InputUse{false, "rising", "Stop"});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "no Inputs member has the value (False, 'rising', 'Stop')");
    }
    auto ins = members<Inputs>();
    EXPECT_EQ(ins.front(), Inputs::Not_Connected);
    EXPECT_EQ(ins.back(), Inputs::Sleep);
    std::set<std::string_view> names;
    for (auto i : ins) {
        names.insert(name(i));
        EXPECT_EQ(from_value<Inputs>(value(i)), i);
        // Not_Connected has no record, its value being nullopt, so the value must be tested before
        // the name inside it is read.
        if (value(i)) {
            EXPECT_EQ(value(i)->name, name(i));
        }
    }
    EXPECT_EQ(names.size(), 13u);
    EXPECT_EQ(from_value<Outputs>(OutputUse{false, "Plugged_In"}), Outputs::Plugged_In);
    EXPECT_EQ(from_name<Outputs>("Not_Connected"), Outputs::Not_Connected);
    EXPECT_EQ(from_name<Inputs>("Not_Connected"), Inputs::Not_Connected);
}

}  // namespace
}  // namespace nerio::definitions

// The shared vocabulary of the controller hardware family: board versions
// with the texts under which they stand in the configuration, the groups of
// versions that make one controller family, and the charger, insulation
// monitor, BMS, board input/output and temperature-channel enumerations.
//
// Each enumeration is a scoped enum (a member equals only itself, never its
// value nor a member of another enumeration) with a table of names and
// values. The generic look-ups work on any of them:
//
//   auto v = from_value<ControllerHardwareVersions>(text);  // ValueError
//   auto c = from_name<ChargerTypes>("Maxwell_MXR");          // KeyError
//   name(v), value(v), members<Inputs>(), count<Temperatures>()
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nerio/utils/errors.hpp"

namespace nerio::definitions {

enum class ControllerHardwareVersions : std::uint8_t {
    Undefined,
    MobileV2018_1,
    DINV2018_1,
    DINV2020_1,
    DINV2020_2,
    DINV2021_1,
    DINV2024_1,
    DLCC2025_1,
    PEV2018_1,
    PEV2020_1,
    TRVC2025_1,
    TRVC2025_2,
    XWL_TKQ55310_D,
};

enum class ChargerTypes : std::uint8_t {
    Brisolt_AC_25kW,
    Brisolt_AFE_DC_To_L123,
    Brisolt_KPS_PC_BPUD,
    Brisolt_KPS_PC_UPUD,
    Brisolt_KPS_PC_BPBD,
    Brisolt_QZM_PC_BP25_BoostBuck,
    Brisolt_Generic_v1,
    Brisolt_Generic_DC_v1,
    Brisolt_Generic_DC_v2,
    Brisolt_Generic_DC_v3,
    Brisolt_Generic_AC_v2,
    PRE_Charger,
    Maxwell_MXR,
    Siemens_Charger1,
};

enum class InsulationMonitorTypes : std::uint8_t { BenderISOCHA425HV, Not_Used };

enum class BMSTypes : std::uint8_t {
    Brisolt_Internal,
    Brisolt_Generic_v1,
    Brisolt_Generic_v2,
    Emus_G1,
    XWL_RMW7781B2,
    VG11BMS,
};

enum class Inputs : std::uint8_t {
    Not_Connected,
    CHAdeMO_Start,
    Stop,
    CCS_DC_Stop,
    CCS_AC_Stop,
    CHAdeMO_Stop,
    IMD_24V,
    DC_Output_Contactor_Feedback_24V,
    Aux_Ready_24V,
    Aux_Warning_24V,
    Monitor,
    Emergency_Stop,
    Sleep,
};

enum class Outputs : std::uint8_t { Not_Connected, Plugged_In, CAN_Controlled };

enum class Temperatures : std::uint8_t { PT1K_A, PT1K_B, NTC_A, NTC_B, NTC_C };

// The value of a board input: a flag, the edge ("falling", "rising",
// "both" or none) and the input's own name, so that inputs sharing flag and
// edge still have distinct values.
struct InputUse {
    bool flag;
    std::optional<std::string_view> edge;
    std::string_view name;
    friend constexpr bool operator==(const InputUse&, const InputUse&) = default;
};

// The value of a board output: a flag and the output's own name.
struct OutputUse {
    bool flag;
    std::string_view name;
    friend constexpr bool operator==(const OutputUse&, const OutputUse&) = default;
};

template <class E, class V>
struct EnumEntry {
    E member;
    std::string_view name;
    V value;
};

// Specialised for each enumeration: its printed name and its table in
// declaration order.
template <class E>
struct EnumTraits;

namespace detail {
using HW = ControllerHardwareVersions;
using Text = std::string_view;
}  // namespace detail

template <>
struct EnumTraits<ControllerHardwareVersions> {
    using value_type = std::string_view;
    static constexpr std::string_view type_name = "ControllerHardwareVersions";
    static constexpr std::array<EnumEntry<detail::HW, detail::Text>, 13> table{{
        {detail::HW::Undefined, "Undefined", ""},
        {detail::HW::MobileV2018_1, "MobileV2018_1", "mobile_charger_controller_v2018-1"},
        {detail::HW::DINV2018_1, "DINV2018_1", "din_controller_v2018-1"},
        {detail::HW::DINV2020_1, "DINV2020_1", "din_controller_v2020-1"},
        {detail::HW::DINV2020_2, "DINV2020_2", "din_controller_v2020-2"},
        {detail::HW::DINV2021_1, "DINV2021_1", "din_controller_v2021-1"},
        {detail::HW::DINV2024_1, "DINV2024_1", "din_controller_v2024-1"},
        {detail::HW::DLCC2025_1, "DLCC2025_1", "qzm-cs-dlcc--2025-1"},
        {detail::HW::PEV2018_1, "PEV2018_1", "pev_controller_v2018-1"},
        {detail::HW::PEV2020_1, "PEV2020_1", "pev_controller_v2020-1"},
        {detail::HW::TRVC2025_1, "TRVC2025_1", "qzm-cs-trvc--2025-1"},
        {detail::HW::TRVC2025_2, "TRVC2025_2", "qzm-cs-trvc--2025-2"},
        {detail::HW::XWL_TKQ55310_D, "XWL_TKQ55310_D", "xwl_tkq55310-d"},
    }};
};

// Enumerations whose value is the member's own name.
#define NERIO_NAME_ENTRY(E, m)       \
    EnumEntry<E, std::string_view> { \
        E::m, #m, #m                 \
    }

template <>
struct EnumTraits<ChargerTypes> {
    using value_type = std::string_view;
    static constexpr std::string_view type_name = "ChargerTypes";
    static constexpr std::array<EnumEntry<ChargerTypes, std::string_view>, 14> table{{
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_AC_25kW),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_AFE_DC_To_L123),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_KPS_PC_BPUD),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_KPS_PC_UPUD),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_KPS_PC_BPBD),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_QZM_PC_BP25_BoostBuck),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_Generic_v1),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_Generic_DC_v1),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_Generic_DC_v2),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_Generic_DC_v3),
        NERIO_NAME_ENTRY(ChargerTypes, Brisolt_Generic_AC_v2),
        NERIO_NAME_ENTRY(ChargerTypes, PRE_Charger),
        NERIO_NAME_ENTRY(ChargerTypes, Maxwell_MXR),
        NERIO_NAME_ENTRY(ChargerTypes, Siemens_Charger1),
    }};
};

template <>
struct EnumTraits<InsulationMonitorTypes> {
    using value_type = std::string_view;
    static constexpr std::string_view type_name = "InsulationMonitorTypes";
    static constexpr std::array<EnumEntry<InsulationMonitorTypes, std::string_view>, 2> table{{
        NERIO_NAME_ENTRY(InsulationMonitorTypes, BenderISOCHA425HV),
        NERIO_NAME_ENTRY(InsulationMonitorTypes, Not_Used),
    }};
};

template <>
struct EnumTraits<BMSTypes> {
    using value_type = std::string_view;
    static constexpr std::string_view type_name = "BMSTypes";
    static constexpr std::array<EnumEntry<BMSTypes, std::string_view>, 6> table{{
        NERIO_NAME_ENTRY(BMSTypes, Brisolt_Internal),
        NERIO_NAME_ENTRY(BMSTypes, Brisolt_Generic_v1),
        NERIO_NAME_ENTRY(BMSTypes, Brisolt_Generic_v2),
        NERIO_NAME_ENTRY(BMSTypes, Emus_G1),
        NERIO_NAME_ENTRY(BMSTypes, XWL_RMW7781B2),
        NERIO_NAME_ENTRY(BMSTypes, VG11BMS),
    }};
};
#undef NERIO_NAME_ENTRY

#define NERIO_INPUT_ENTRY(m, flag, edge)         \
    EnumEntry<Inputs, std::optional<InputUse>> { \
        Inputs::m, #m, InputUse {                \
            flag, edge, #m                       \
        }                                        \
    }

template <>
struct EnumTraits<Inputs> {
    using value_type = std::optional<InputUse>;
    static constexpr std::string_view type_name = "Inputs";
    static constexpr std::optional<std::string_view> falling{"falling"};
    static constexpr std::optional<std::string_view> rising{"rising"};
    static constexpr std::optional<std::string_view> both{"both"};
    static constexpr std::optional<std::string_view> none{};
    static constexpr std::array<EnumEntry<Inputs, std::optional<InputUse>>, 13> table{{
        {Inputs::Not_Connected, "Not_Connected", std::nullopt},
        NERIO_INPUT_ENTRY(CHAdeMO_Start, false, falling),
        NERIO_INPUT_ENTRY(Stop, false, falling),
        NERIO_INPUT_ENTRY(CCS_DC_Stop, false, falling),
        NERIO_INPUT_ENTRY(CCS_AC_Stop, false, falling),
        NERIO_INPUT_ENTRY(CHAdeMO_Stop, false, falling),
        NERIO_INPUT_ENTRY(IMD_24V, true, both),
        NERIO_INPUT_ENTRY(DC_Output_Contactor_Feedback_24V, true, both),
        NERIO_INPUT_ENTRY(Aux_Ready_24V, true, none),
        NERIO_INPUT_ENTRY(Aux_Warning_24V, true, none),
        NERIO_INPUT_ENTRY(Monitor, false, both),
        NERIO_INPUT_ENTRY(Emergency_Stop, false, rising),
        NERIO_INPUT_ENTRY(Sleep, true, falling),
    }};
};
#undef NERIO_INPUT_ENTRY

template <>
struct EnumTraits<Outputs> {
    using value_type = std::optional<OutputUse>;
    static constexpr std::string_view type_name = "Outputs";
    static constexpr std::array<EnumEntry<Outputs, std::optional<OutputUse>>, 3> table{{
        {Outputs::Not_Connected, "Not_Connected", std::nullopt},
        {Outputs::Plugged_In, "Plugged_In", OutputUse{false, "Plugged_In"}},
        {Outputs::CAN_Controlled, "CAN_Controlled", OutputUse{false, "CAN_Controlled"}},
    }};
};

template <>
struct EnumTraits<Temperatures> {
    using value_type = int;
    static constexpr std::string_view type_name = "Temperatures";
    static constexpr std::array<EnumEntry<Temperatures, int>, 5> table{{
        {Temperatures::PT1K_A, "PT1K_A", 0},
        {Temperatures::PT1K_B, "PT1K_B", 1},
        {Temperatures::NTC_A, "NTC_A", 2},
        {Temperatures::NTC_B, "NTC_B", 3},
        {Temperatures::NTC_C, "NTC_C", 4},
    }};
};

template <class E>
using enum_value_t = typename EnumTraits<E>::value_type;

namespace detail {
// The printed form of a value in a failed look-up ("'x'", "5", "None").
std::string value_repr(std::string_view v);
std::string value_repr(int v);
std::string value_repr(const std::optional<InputUse>& v);
std::string value_repr(const std::optional<OutputUse>& v);

template <class E>
constexpr const auto& entry(E m) {
    return EnumTraits<E>::table[static_cast<std::size_t>(m)];
}
}  // namespace detail

template <class E>
constexpr std::string_view name(E m) {
    return detail::entry(m).name;
}

template <class E>
constexpr const enum_value_t<E>& value(E m) {
    return detail::entry(m).value;
}

// The members in declaration order.
template <class E>
constexpr auto members() {
    std::array<E, EnumTraits<E>::table.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::table[i].member;
    return out;
}

template <class E>
constexpr std::size_t count() {
    return EnumTraits<E>::table.size();
}

// The member whose value equals `v` exactly; ValueError
// "no <Enumeration> member has the value <value>" when none has it.
template <class E>
E from_value(const enum_value_t<E>& v) {
    for (const auto& e : EnumTraits<E>::table)
        if (e.value == v) return e.member;
    throw ValueError("no " + std::string(EnumTraits<E>::type_name) + " member has the value " +
                     detail::value_repr(v));
}

// The member of that name; KeyError carrying the name when none has it.
template <class E>
E from_name(std::string_view n) {
    for (const auto& e : EnumTraits<E>::table)
        if (e.name == n) return e.member;
    throw KeyError(n);
}

// Controller families, in this order; no version belongs to two.
inline constexpr std::array QZM_CO_RPU1_Controllers{ControllerHardwareVersions::MobileV2018_1};
inline constexpr std::array QZM_CS_SECC_Controllers{
    ControllerHardwareVersions::DINV2018_1, ControllerHardwareVersions::DINV2020_1,
    ControllerHardwareVersions::DINV2020_2, ControllerHardwareVersions::DINV2021_1};
inline constexpr std::array QZM_CS_SECC_Rev3_Controllers{ControllerHardwareVersions::DINV2024_1};
inline constexpr std::array QZM_CS_DLCC_Controllers{ControllerHardwareVersions::DLCC2025_1};
inline constexpr std::array QZM_CS_EVCC_Controllers{ControllerHardwareVersions::PEV2018_1,
                                                    ControllerHardwareVersions::PEV2020_1};
inline constexpr std::array QZM_CS_TRVC_Controllers{ControllerHardwareVersions::TRVC2025_1,
                                                    ControllerHardwareVersions::TRVC2025_2};

// Membership of a version in a family.
template <std::size_t N>
constexpr bool in_family(const std::array<ControllerHardwareVersions, N>& family,
                         ControllerHardwareVersions v) {
    return std::find(family.begin(), family.end(), v) != family.end();
}

}  // namespace nerio::definitions

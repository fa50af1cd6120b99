// Fuzzes the decoding of received frames: any bytes must give a message or
// nothing, never a crash, and whatever decodes must encode back to the same
// bytes and have a text form.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/slac/mmes/registry.hpp"
#include "nerio/slac/mmes/slac.hpp"
#include "nerio/utils/logging.hpp"

namespace {

using namespace nerio::slac::mmes;

std::vector<const MessageClass*> setup() {
    // Unknown and malformed frames are logged; keep the run quiet.
    nerio::logging::get_logger("nerio.slac.mmes.codec").set_level(nerio::logging::CRITICAL + 1);
    const auto& h = hpgp::load();
    const auto& s = slac::load();
    const Structure hdr = ethernet_hdr + homeplug_fmi;
    // Layouts with what the catalogues lack: counts taken from the frame,
    // signed and wide fields, wide arrays.
    const MessageClass& var = make_class("FUZZ_VAR__CNF", 0xA4FD,
                                         hdr + Structure{{uint8, "MMENTRY", 3},
                                                         {uint8, "STATUS"},
                                                         {string_t, "PARAMETER", 32},
                                                         {uint16, "LENGTH"},
                                                         {string_t, "DATA", "LENGTH"},
                                                         {uint8, "N"},
                                                         {uint16, "WIDE", "N"}});
    const MessageClass& wide = make_class("FUZZ_WIDE__CNF", 0xA031,
                                          hdr + Structure{{sint64, "FREQ_ERROR"},
                                                          {uint64, "UPTIME"},
                                                          {sint32, "S"},
                                                          {uint32, "U"},
                                                          {uint16, "RAW", 32},
                                                          {sint32, "SA", 2},
                                                          {uint64, "QA", 2},
                                                          {string_t, "C"}});
    return {&h.CM_HFID__CNF,
            &h.CM_NW_INFO__CNF,
            &s.CM_ATTEN_CHAR__IND,
            &s.CM_SLAC_MATCH__CNF,
            &s.CM_SET_KEY__REQ,
            &var,
            &wide};
}

void check(const Message& m, std::span<const uint8_t> frame) {
    Bytes again = m.encode();
    if (again.size() > frame.size()) std::abort();
    for (std::size_t i = 0; i < again.size(); ++i) {
        // MTYPE is held in network order after decoding and packed
        // little-endian: its two bytes come back swapped.
        std::size_t j = i == 12 ? 13 : i == 13 ? 12 : i;
        if (again[i] != frame[j]) std::abort();
    }
    (void)m.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<const MessageClass*> classes = setup();
    std::span<const uint8_t> frame(data, size);
    if (auto m = decode_frame(frame)) check(*m, frame);
    // Every layout directly, chosen by the first byte, to reach the bounds
    // checks without guessing MMTYPEs.
    if (size > 0) {
        const MessageClass& cls = *classes[data[0] % classes.size()];
        std::span<const uint8_t> rest = frame.subspan(1);
        try {
            Message m = cls.decode(rest);
            if (m.values().size() != cls.field_count()) std::abort();
            if (rest.size() >= 14) check(m, rest);
        } catch (const nerio::ValueError&) {
            // a frame too short for the layout: refused, as it must be
        }
    }
    return 0;
}

// Fuzzes a whole association of either side over the in-memory link and the
// manual clock: the frames the input scripts (any bytes, at any time) reach
// the machine's exchanges through the association's own codec. Whatever
// arrives must end in a result, never a crash; the printed trace must never
// depend on key bytes: the same input with every key of the frames (NMK of
// CM_SLAC_MATCH.CNF, NEWKEY of CM_SET_KEY.REQ) and the charger's own key
// changed must print exactly the same text. And keys go only where they
// belong: every CM_SLAC_MATCH.CNF sent goes to a valid vehicle address, the
// source of the CM_SLAC_MATCH.REQ it confirms; every CM_SET_KEY.REQ goes to
// the local modem and carries the configured key or the one of a
// CM_SLAC_MATCH.CNF received from the run's EVSE_MAC.
//
// Input: one byte of settings (bit 0: the charger's side, else the
// vehicle's; bit 1: the local modem's address is known; bit 2: the modem
// confirms the charger's key at once), then records of a delay (4 ms
// units, after the previous frame), a length and that many frame bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nerio/slac/exchanges.hpp"
#include "nerio/slac/pev.hpp"
#include "nerio/slac/protocol.hpp"
#include "nerio/slac/secc.hpp"
#include "nerio/utils/errors.hpp"
#include "support/fake_application.hpp"
#include "support/fake_link.hpp"

namespace {

namespace slac = nerio::slac;
using Bytes = slac::Bytes;

const slac::MacAddress kHost{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const slac::MacAddress kModem{0x00, 0xB0, 0x52, 0x00, 0x00, 0x20};
constexpr std::string_view kKeyRefused =
    "the modem on eth1 refused the network key; the charger cannot serve a vehicle";

struct Frame {
    double at;
    Bytes bytes;
};

// A broken rule of where keys go: the fuzzer's finding.
void require(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "fuzz_slac_association: broken: %s\n", rule);
    std::abort();
}

// A frame as the association's codec reads it; none for one it refuses.
std::optional<slac::SlacMessage> decoded(std::span<const uint8_t> f) {
    if (f.size() < slac::HEADERS.sizeof_()) return std::nullopt;
    std::ostringstream ignored;
    const slac::SlacClass* cls =
        slac::lookup_slac_type(slac::HEADERS.from_bytes(f.first(slac::HEADERS.sizeof_())), ignored);
    if (!cls || f.size() < cls->sizeof_()) return std::nullopt;
    return cls->from_bytes(f.first(cls->sizeof_()));
}

// A link that asks the machine to stop once every scripted frame is read and
// a wait ran out, so that the endless loops of a run end; and that checks
// every key it is asked to send against what it delivered.
class EndingLink : public orvexa::test::FakeLink {
  public:
    EndingLink(const orvexa::test::FakeClock& clock, const std::string& ifname,
               const slac::NetworkKey& configured)
        : FakeLink(clock, ifname, kHost), configured_(configured) {}
    std::function<void()> abort;
    // The run's EVSE_MAC (the machine's session, once the machine is built).
    std::function<std::optional<slac::MacAddress>()> run_evse_mac;

    std::optional<Bytes> receive(std::optional<double> timeout_s) override {
        auto got = FakeLink::receive(timeout_s);
        if (got) {
            last_received_ = decoded(*got);
            if (last_received_ && last_received_->is(slac::CM_SLAC_MATCH__CNF))
                confirmations_.push_back(*last_received_);
        }
        if (!got && pending() == 0 && abort) abort();
        return got;
    }

    std::size_t send(std::span<const uint8_t> frame) override {
        const auto m = decoded(frame);
        require(m.has_value(), "a sent frame reads back");
        if (m->is(slac::CM_SLAC_MATCH__CNF)) {
            const slac::MacAddress to = m->mac("ODA");
            require(slac::is_vehicle_address(to, *this),
                    "CM_SLAC_MATCH.CNF goes to a valid vehicle address");
            require(last_received_ && last_received_->is(slac::CM_SLAC_MATCH__REQ) &&
                        last_received_->mac("OSA") == to,
                    "CM_SLAC_MATCH.CNF goes to the source of the request it confirms");
        } else if (m->is(slac::CM_SET_KEY__REQ)) {
            require(m->mac("ODA") == peer, "CM_SET_KEY.REQ goes to the local modem");
            require(configured(*m) || from_the_run(*m),
                    "CM_SET_KEY.REQ carries the configured key or the run's charger's");
        }
        return FakeLink::send(frame);
    }

  private:
    bool configured(const slac::SlacMessage& req) const {
        return req.bytes("NEWKEY") == Bytes(configured_.nmk.begin(), configured_.nmk.end()) &&
               req.bytes("NID") == Bytes(configured_.nid.begin(), configured_.nid.end());
    }
    bool from_the_run(const slac::SlacMessage& req) const {
        const auto evse = run_evse_mac ? run_evse_mac() : std::nullopt;
        return evse &&
               std::any_of(confirmations_.begin(), confirmations_.end(), [&](const auto& c) {
                   return c.mac("OSA") == *evse && c.bytes("NMK") == req.bytes("NEWKEY") &&
                          c.bytes("NID") == req.bytes("NID");
               });
    }

    slac::NetworkKey configured_;
    std::optional<slac::SlacMessage> last_received_;
    std::vector<slac::SlacMessage> confirmations_;
};

// Every key-carrying field of the scripted frames, turned into other bytes.
void change_keys(std::vector<Frame>& frames) {
    for (Frame& f : frames) {
        if (f.bytes.size() < 17) continue;
        const uint16_t mmtype = static_cast<uint16_t>(f.bytes[15] | f.bytes[16] << 8);
        const slac::SlacClass* cls = slac::find_slac_type(mmtype);
        if (!cls || cls->key_field.empty()) continue;
        const std::size_t from = *cls->field_offset(cls->key_field);
        const std::size_t len = cls->structure[*cls->field_index(cls->key_field)].size();
        for (std::size_t i = from; i < from + len && i < f.bytes.size(); ++i) f.bytes[i] ^= 0xA5;
    }
}

std::string run(uint8_t settings, const std::vector<Frame>& frames, uint8_t key_first) {
    orvexa::test::FakeClock clock;
    orvexa::test::FakeRandom random;
    std::ostringstream out;
    const slac::ExchangeEnv env{clock, random, out};
    orvexa::test::FakeApplication app;
    slac::reset_times();
    slac::NetworkKey key;
    for (std::size_t i = 0; i < key.nmk.size(); ++i)
        key.nmk[i] = static_cast<uint8_t>(key_first + i);
    for (std::size_t i = 0; i < key.nid.size(); ++i) key.nid[i] = static_cast<uint8_t>(0x30 + i);

    EndingLink* link = nullptr;
    const slac::LinkFactory links = [&](const std::string& ifname) {
        auto l = std::make_unique<EndingLink>(clock, ifname, key);
        if (settings & 0x02) l->modem = kModem;
        if (settings & 0x04)  // RESULT 0 from the modem
            l->deliver(
                slac::SlacMessage(
                    slac::CM_SET_KEY__CNF,
                    {kHost, kModem, slac::reverse_byte_order_short(slac::HOMEPLUG_ETHERTYPE),
                     slac::HOMEPLUG_MMV, slac::CM_SET_KEY__CNF.mmtype, 0, 0, 0, 0, 0, 4, 0, 0, 0})
                    .encode());
        for (const Frame& f : frames) l->deliver(f.bytes, f.at);
        link = l.get();
        return std::unique_ptr<slac::Link>(std::move(l));
    };
    auto associate = [&](auto& machine) {
        link->abort = [&machine] { machine._hack_abort(); };
        link->run_evse_mac = [&machine] { return machine.session().EVSE_MAC; };
        machine.all_nodes_connected();
        machine.link_start();
        machine._hack_abort();
        machine.link_terminate();
    };
    try {
        if (settings & 0x01) {
            slac::SLAC_SECC_StateMachine machine(app, "eth1", key, links, env);
            associate(machine);
        } else {
            slac::SLAC_PEV_StateMachine machine(app, "eth1", key, links, env);
            associate(machine);
        }
    } catch (const nerio::TimeoutError&) {
        // The fake link's end: a wait without limit and nothing scripted.
    } catch (const nerio::RuntimeError& e) {
        // The charger's modem refused its key: the run ends before listening.
        // Any other error is a finding.
        if (!(settings & 0x01) || std::string_view(e.what()) != kKeyRefused) throw;
    }
    slac::reset_times();
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t settings = data[0];
    std::vector<Frame> frames;
    double at = 0;
    for (std::size_t i = 1; i + 2 <= size && frames.size() < 64;) {
        at += data[i] * 0.004;
        const std::size_t len = data[i + 1];
        i += 2;
        const std::size_t n = std::min(len, size - i);
        frames.push_back({at, Bytes(data + i, data + i + n)});
        i += n;
    }
    const std::string first = run(settings, frames, 0x40);
    std::vector<Frame> other_keys = frames;
    change_keys(other_keys);
    if (run(settings, other_keys, 0xC0) != first) std::abort();  // a key showed in the trace
    return 0;
}

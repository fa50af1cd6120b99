/*
 * Builds single SLAC and HomePlug messages and runs the test commands that send or watch for them.
 * The two broadcasting commands hand a frame builder to send_periodically, which encodes, paces
 * and sends until an exception such as Ctrl-C ends it. Setting a key is one exchange: request,
 * bounded wait, one answer, and after a confirmation a closing indication. The commands work on
 * the shared control_sap, while the functions below them take the link, clock or random source as
 * arguments.
 */
#include "nerio/mstar/slac_test.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <random>

#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
using slac::Bytes;
using slac::MacAddress;

Bytes random_bytes(std::size_t n, const RandomBytes& random) {
    Bytes b(n);
    random(b);
    return b;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

logging::Logger& log() { return logging::get_logger("nerio.mstar.cli"); }

}  // namespace

void os_random_bytes(std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may hand over fewer bytes than asked for, so the loop goes on from done; a
        // call broken off by a signal is repeated. An empty span makes no call.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

void fast_random_bytes(std::span<uint8_t> out) {
    // Seeded at the first call and shared by all later ones without a lock, so use it from one
    // thread at a time. The distribution is over int because the standard does not allow it for
    // byte-sized types.
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t& b : out) b = static_cast<uint8_t>(byte(generator));
}

mmes::Message sounding_frame(const MacAddress& host, const RandomBytes& random) {
    using namespace mmes::slac;
    Bytes run_id(SLAC_RUNID_LEN);
    std::iota(run_id.begin(), run_id.end(), uint8_t{0});
    // The field values are positional, so their order must match the message's definition.
    return load().CM_MNBC_SOUND__IND(host, SLAC_BROADCAST,
                                     {0, 0, Bytes(SLAC_UNIQUE_ID_LEN, 0), SOUND_CNT, std::move(run_id),
                                      Bytes(8, 0), random_bytes(16, random)});
}

mmes::Message slac_param_request(const MacAddress& host, const RandomBytes& random) {
    using namespace mmes::slac;
    return load().CM_SLAC_PARAM__REQ(host, SLAC_BROADCAST, {0, 0, random_bytes(SLAC_RUNID_LEN, random)});
}

mmes::Message set_key_request(const MacAddress& host, const MacAddress& destination, std::span<const uint8_t> nid,
                              std::span<const uint8_t> key) {
    using namespace mmes::slac;
    // The message gets its own copies of nid and key, so both spans need to live only until this
    // returns.
    return load().CM_SET_KEY__REQ(host, destination,
                                  {1, SET_NMK_MYNOUNCE, 0, 4, 0, 0, SLAC_CM_SETKEY_CCO_LEVEL_0,
                                   Bytes(nid.begin(), nid.end()), SLAC_CM_SETKEY_EKS,
                                   Bytes(key.begin(), key.end())});
}

mmes::Message unassociated_sta_indication(const MacAddress& host, const MacAddress& destination,
                                          std::span<const uint8_t> nid) {
    return mmes::hpgp::load().CM_UNASSOCIATED_STA__IND(
        host, destination, {Bytes(nid.begin(), nid.end()), mmes::slac::SLAC_CM_SETKEY_CCO_LEVEL_0});
}

Bytes parse_hex_key(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        if (hi < 0) throw ValueError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(i));
        // A missing second digit counts as a bad one: "abc" fails at i = 2 with position 3, the
        // length of the text. "4f" gives 4 << 4 | 15 = 79.
        const int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        if (lo < 0)
            throw ValueError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(i + 1));
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string key_line(std::string_view label, std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line(label);
    line += ' ';
    line += mmes::hexstring(bytes);
    line += " b'";
    for (uint8_t b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 0xF];
    }
    line += '\'';
    return line;
}

std::optional<std::string> attenuation_line(const mmes::Message& message) {
    if (!message.is(mmes::slac::load().CM_ATTEN_PROFILE__IND)) return std::nullopt;
    const Bytes& aag = message.bytes("AAG");
    // An empty profile would divide by zero below. With 29 values of 37 and 29 of 38 the sum is
    // 2175, and 2175 / 58 = 37.5.
    if (aag.empty()) return std::nullopt;
    const double sum = std::accumulate(aag.begin(), aag.end(), 0.0);
    return "Avg Attn: " + text::float_repr(sum / static_cast<double>(aag.size())) + " dB";
}

PacingClock steady_pacing_clock() {
    return {[] {
                using namespace std::chrono;
                return duration<double>(steady_clock::now().time_since_epoch()).count();
            },
            [](double s) { signals::sleep_for(s); }};
}

void send_periodically(double period_s, const std::function<mmes::Message()>& build,
                       const std::function<void(std::span<const uint8_t>)>& send, const PacingClock& clock,
                       std::optional<uint64_t> count) {
    std::optional<double> next_send;  // none: the first frame goes out at once
    for (uint64_t sent = 0; !count || sent < *count; ++sent) {
        const Bytes frame = build().encode();
        if (next_send) {
            // The frame is already built, so building time comes off the pause. With a period of
            // 0.1 s and a send that ended at 5.00, a frame ready at 5.03 waits 0.07 s; one ready
            // at 5.12 goes out at once.
            const double pause = *next_send - clock.now();
            if (pause > 0) clock.sleep(pause);
        }
        send(frame);
        // Counted from the end of the send, not from the planned time: after a slow send the later
        // frames shift and do not bunch up to catch up.
        next_send = clock.now() + period_s;
    }
}

SetNmkEnding set_nmk(slac::ControlSAP& link, const std::optional<std::string>& nmk_hex, std::FILE* out) {
    const auto& sl = mmes::slac::load();
    Bytes key;
    if (!nmk_hex || nmk_hex->empty()) {
        key.resize(mmes::slac::SLAC_NMK_LEN);
        os_random_bytes(key);
    } else {
        key = parse_hex_key(*nmk_hex);
    }
    // Derived from the key once and used in both the request and the indication, so that the two
    // name the same network.
    const auto nid = mmes::slac::compute_nid(key);
    // fputs does no formatting, so the %s of the label is printed as it stands.
    std::fputs((key_line("NMK: %s", key) + "\n").c_str(), out);
    std::fputs((key_line("NID: %s", nid) + "\n").c_str(), out);

    // A key of another length fails here, before anything is sent.
    link.send(set_key_request(link.host(), link.local_peer, nid, key).encode());

    // Bounds the wait here, since the read below is given no time-out of its own.
    if (!signals::wait_readable(link.fd(), SET_NMK_ANSWER_WAIT)) {
        std::fputs("No answer from PLC modem for a set key!\n", out);
        return SetNmkEnding::no_answer;
    }
    const auto answer = mmes::read_message(link);
    // Only one message is read: whatever comes first decides the ending, even if the confirmation
    // follows it. An empty answer is reported as NoneType.
    if (!answer || !answer->is(sl.CM_SET_KEY__CNF)) {
        const std::string name = answer ? answer->class_name() : std::string("NoneType");
        std::fputs(("Received unexpected message of type %s " + name + "\n").c_str(), out);
        return SetNmkEnding::unexpected_message;
    }
    std::fputs("Set key done\n", out);
    if (const uint64_t result = answer->uint("RESULT"); result != 0) {
        // Modems differ on which value means success; a refused key must not
        // pass unnoticed, so say what the modem answered.
        std::fflush(out);
        log().warning("Set key confirmation carries RESULT {} (0x{:02X}); the modem may have refused the key",
                      result, result);
    }
    // Reached after any confirmation, whatever its RESULT.
    link.send(unassociated_sta_indication(link.host(), link.local_peer, nid).encode());
    return SetNmkEnding::done;
}

void measure_attenuation(slac::ControlSAP& link, std::FILE* out) {
    mmes::slac::load();
    for (;;) {
        const auto message = mmes::read_message(link);
        // A read that yields no message is skipped. The loop has no exit of its own, so only an
        // exception ends it.
        if (!message) continue;
        if (auto line = attenuation_line(*message)) std::fputs((*line + "\n").c_str(), out);
    }
}

// --- the sub-commands ----------------------------------------------------------

namespace {

// Sends the frames that `build` makes on control_sap every `period_ms` until
// Ctrl-C.
void broadcast_periodically(int64_t period_ms, const std::function<mmes::Message(const MacAddress&)>& build) {
    // control_sap must be set before a command runs. The link's host address is asked for again
    // with each frame.
    slac::ControlSAP& link = *control_sap;
    send_periodically(
        static_cast<double>(period_ms) / 1000.0, [&] { return build(link.host()); },
        [&](std::span<const uint8_t> frame) {
            // With a period of 0 or less the loop never sleeps, so the sleep
            // alone would never notice Ctrl-C.
            signals::check_interrupt();
            link.send(frame);
        },
        steady_pacing_clock());
}

}  // namespace

void sound(const Args& args) {
    broadcast_periodically(args.integer("period"),
                           [](const MacAddress& host) { return sounding_frame(host, fast_random_bytes); });
}

void slac_req(const Args& args) {
    broadcast_periodically(args.integer("period"),
                           [](const MacAddress& host) { return slac_param_request(host, fast_random_bytes); });
}

void meas_attn(const Args&) { measure_attenuation(*control_sap); }

// Calls the overload that works on a link, with its output left at stdout. The returned ending is
// dropped; the printed lines tell it.
void set_nmk(const Args& args) { set_nmk(*control_sap, args.optional_text("nmk")); }

}  // namespace nerio::mstar::cli

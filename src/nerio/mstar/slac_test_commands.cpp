/*
 * Runs the SLAC test commands on the link of a modem session: periodic broadcasts, a watch for
 * attenuation profiles, and the setting of a key. Each command only picks the link and its
 * arguments and passes them to a function that does the work and takes its clock, output or random
 * source from outside. Text for the user goes through the checked output. The periodic and
 * watching loops have no end of their own here and stop by an exception.
 */
#include "nerio/mstar/slac_test_commands.hpp"

#include <numeric>

#include "nerio/mstar/cli.hpp"
#include "nerio/mstar/cli_commands.hpp"
#include "nerio/slac/mmes/hpgp.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

namespace mmes = slac::mmes;
using slac::Bytes;
using slac::MacAddress;

int hex_digit(char c) {
    // The cast keeps bytes of 128 and more from turning negative where char is signed.
    return text::hex_digit_value(static_cast<unsigned char>(c));
}

logging::Logger& log() {
    return logging::get_logger("nerio.mstar.cli");
}

}  // namespace

Bytes parse_hex_key(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        if (hi < 0) throw ValueError("not a hexadecimal digit at position " + std::to_string(i));
        const int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        // Both failures arrive here as -1: "4g" names position 1, while "abc" has no character at
        // position 3 and is reported as an odd count.
        if (lo < 0) {
            throw ValueError(i + 1 < text.size()
                                 ? "not a hexadecimal digit at position " + std::to_string(i + 1)
                                 : "an odd number of hexadecimal digits (two make a byte)");
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string key_line(std::string_view label, std::span<const uint8_t> bytes) {
    std::string line(label);
    line += ' ';
    // The bytes go in twice, first joined by ':' and then without separators between b' and the
    // closing quote.
    text::append_hex(line, bytes, ":");
    line += " b'";
    text::append_hex(line, bytes, {}, false);
    line += '\'';
    return line;
}

std::optional<std::string> attenuation_line(const mmes::Message& message) {
    if (!message.is(mmes::slac::load().CM_ATTEN_PROFILE__IND)) return std::nullopt;
    const Bytes& aag = message.bytes("AAG");
    // Guards the division below; a profile without values gives no line, like a message of another
    // kind.
    if (aag.empty()) return std::nullopt;
    const double sum = std::accumulate(aag.begin(), aag.end(), 0.0);
    return "Avg Attn: " + text::float_repr(sum / static_cast<double>(aag.size())) + " dB";
}

void send_periodically(double period_s, const std::function<mmes::Message()>& build,
                       const std::function<void(std::span<const uint8_t>)>& send,
                       const utils::Clock& clock, std::optional<uint64_t> count) {
    std::optional<double> next_send;  // none: the first frame goes out at once
    // A count of 0 sends nothing; without a count only an exception ends the loop.
    for (uint64_t sent = 0; !count || sent < *count; ++sent) {
        const Bytes frame = build().encode();
        if (next_send) {
            // next_send is the end of the last send plus the period, so a late frame delays those
            // after it. With 0.25 s and a send that ended at 10.00, a frame ready at 10.05 waits
            // 0.20 s.
            const double pause = *next_send - clock.steady();
            if (pause > 0) clock.sleep(pause);
        }
        send(frame);
        next_send = clock.steady() + period_s;
    }
}

SetNmkEnding set_nmk(slac::Link& link, const std::optional<std::string>& nmk_hex, std::FILE* out,
                     utils::RandomSource& random) {
    const auto& sl = mmes::slac::load();
    Bytes key;
    if (!nmk_hex || nmk_hex->empty()) {
        key = random.bytes(mmes::slac::SLAC_NMK_LEN);
    } else {
        try {
            key = parse_hex_key(*nmk_hex);
        } catch (Error& e) {
            // The bare throw below passes on the same exception object, now with the option named,
            // so callers still see its original type.
            e.set_context("cannot read the key --nmk " + text::quoted_shown(*nmk_hex));
            throw;
        }
    }
    const auto nid = mmes::slac::compute_nid(key);
    // Written before the exchange, so that a randomly drawn key is known to the user even when the
    // modem does not answer.
    utils::write_output(out, key_line("NMK: %s", key) + "\n");
    utils::write_output(out, key_line("NID: %s", nid) + "\n");

    // A key of another length fails here, before anything is sent.
    link.send(mmes::slac::set_key_request(link.host(), link.local_peer, nid, key).encode());

    // Two layers of optional: the outer one is empty when nothing came in time, the inner one when
    // a frame came but was of an unknown kind.
    const auto received = mmes::read_message(link, SET_NMK_ANSWER_WAIT);
    if (!received) {
        utils::write_output(out, "No answer from PLC modem for a set key!\n");
        return SetNmkEnding::no_answer;
    }
    // Refers into received, which must outlive it.
    const std::optional<mmes::Message>& answer = *received;
    if (!answer || !answer->is(sl.CM_SET_KEY__CNF)) {
        const std::string name = answer ? std::string(answer->class_name())
                                        : std::string("(a frame of an unknown kind)");
        utils::write_output(out, "Received unexpected message of type %s " + name + "\n");
        return SetNmkEnding::unexpected_message;
    }
    utils::write_output(out, "Set key done\n");
    if (const uint64_t result = answer->uint("RESULT"); result != 0) {
        // Modems differ on which value means success; a refused key must not
        // pass unnoticed, so say what the modem answered.
        utils::flush_output(out);
        log().warning(
            "Set key confirmation carries RESULT {} (0x{:02X}); the modem may have refused the key",
            result, result);
    }
    // Sent after any confirmation, also one with a nonzero RESULT, and with the same NID as the
    // request.
    link.send(mmes::slac::unassociated_sta_indication(link.host(), link.local_peer, nid).encode());
    return SetNmkEnding::done;
}

void measure_attenuation(slac::Link& link, std::FILE* out) {
    mmes::slac::load();
    for (;;) {
        const auto message = mmes::read_message(link);
        // A frame of an unknown kind gives an empty result; it must not end the watch.
        if (!message) continue;
        if (auto line = attenuation_line(*message)) utils::write_output(out, *line + "\n");
    }
}

// --- the sub-commands ----------------------------------------------------------

namespace {

// Sends the frames that `build` makes on `link` every `period_ms` until
// Ctrl-C.
void broadcast_periodically(slac::Link& link, const text::DecimalInteger& period_ms,
                            const std::function<mmes::Message(const MacAddress&)>& build) {
    // The period comes in milliseconds: 250 becomes 0.25 s. No clock is passed, so the declared
    // default applies.
    send_periodically(
        period_ms.to_double() / 1000.0, [&] { return build(link.host()); },
        [&](std::span<const uint8_t> frame) {
            // With a period of 0 or less the loop never sleeps, so the sleep
            // alone would never notice Ctrl-C.
            signals::check_interrupt();
            link.send(frame);
        });
}

}  // namespace

void sound(ModemSession& session, const Args& args) {
    broadcast_periodically(session.link(), args.integer("period"), [](const MacAddress& host) {
        return mmes::slac::sounding_frame(host, utils::system_random());
    });
}

void slac_req(ModemSession& session, const Args& args) {
    broadcast_periodically(session.link(), args.integer("period"), [](const MacAddress& host) {
        return mmes::slac::slac_param_request(host, utils::system_random());
    });
}

void meas_attn(ModemSession& session, const Args&) {
    measure_attenuation(session.link());
}

void set_nmk(ModemSession& session, const Args& args) {
    // Output and random source stay at the defaults of the link overload. Its ending is not passed
    // on; the printed lines tell it.
    set_nmk(session.link(), args.optional_text("nmk"));
}

}  // namespace nerio::mstar::cli

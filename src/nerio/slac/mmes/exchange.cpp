#include "nerio/slac/mmes/exchange.hpp"

#include "nerio/utils/logging.hpp"

namespace nerio::slac::mmes {

namespace {
logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("nerio.slac.mmes.codec");
    return l;
}
}  // namespace

std::optional<Message> read_message(Link& link) {
    Bytes frame = link.read_frame();
    std::optional<Message> msg = decode_frame(frame);
    // Nothing may wait in the buffer where readiness of the descriptor cannot
    // show it.
    link.flush_read_buffer();
    return msg;
}

Message expect_message(Link& link, const MessageClass& type) {
    for (;;) {
        std::optional<Message> m = read_message(link);
        if (m && m->is(type)) return std::move(*m);
    }
}

void send_message(Link& link, const Message& message) { link.send(message.encode()); }

MacAddress source_of(const Message& message) { return MacAddress::from_bytes(message.bytes("OSA")); }

void drop_waiting_frames(Link& link) {
    // More than a receive queue holds of minimum-size frames.
    constexpr int kMostDropped = 100000;
    link.flush_read_buffer();
    for (int i = 0; i < kMostDropped && link.receive(0.0); ++i) link.flush_read_buffer();
    link.flush_read_buffer();
}

bool from_local_modem(const Link& link, const Message& message) {
    if (!link.modem || !message.has("OSA")) return true;
    const MacAddress source = source_of(message);
    if (source == *link.modem) return true;
    if (log().is_enabled_for(logging::DEBUG))
        log().debug("Ignoring {} from {}: the modem is {}", message.class_name(), source.text(),
                       link.modem->text());
    return false;
}

Message request_confirmation(Link& link, const Message& request, const MessageClass& type) {
    drop_waiting_frames(link);
    send_message(link, request);
    for (;;) {
        std::optional<Message> m = read_message(link);
        if (m && m->is(type) && from_local_modem(link, *m)) return std::move(*m);
    }
}

}  // namespace nerio::slac::mmes

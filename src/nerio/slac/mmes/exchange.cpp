/*
 * Runs request and answer exchanges over a link. A request first clears out waiting frames, is
 * then sent, and each frame read afterwards is offered to a callback until it accepts one or the
 * deadline passes. Reading goes through the timed read_message, which keeps a timeout apart from a
 * frame that decoded to nothing.
 */
#include "nerio/slac/mmes/exchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nerio/utils/logging.hpp"

namespace nerio::slac::mmes {

namespace {
logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("nerio.slac.mmes.codec");
    return l;
}

// A wait until a deadline on the steady clock.
class Deadline {
  public:
    Deadline(double seconds, const utils::Clock& clock) : clock_(clock) {
        // NaN would make every comparison false, so it counts as already expired. Waits above 1e9
        // seconds, some 31 years, are treated as unlimited, and negative infinity as expired.
        if (std::isnan(seconds)) {
            expired_ = true;
        } else if (std::isinf(seconds) || seconds > 1e9) {
            unlimited_ = seconds > 0;
            expired_ = seconds < 0;
        } else {
            at_ = clock_.steady() + seconds;
        }
    }
    // True while now is not later than the deadline.
    bool open() const { return !expired_ && (unlimited_ || clock_.steady() <= at_); }
    // The time left, never negative; none without a limit.
    std::optional<double> left() const {
        if (unlimited_) return std::nullopt;
        // Time may run out between open() and this call, so the difference is clamped to zero.
        return std::max(0.0, at_ - clock_.steady());
    }

  private:
    const utils::Clock& clock_;
    double at_ = 0;
    bool unlimited_ = false;
    bool expired_ = false;
};

}  // namespace

std::optional<Message> read_message(Link& link) {
    // Relies on a receive without a timeout not coming back empty-handed; the result may still be
    // empty for an ignored frame.
    return *read_message(link, std::nullopt);
}

// The outer optional is empty on timeout, the inner one when a frame came but was ignored or
// malformed.
std::optional<std::optional<Message>> read_message(Link& link, std::optional<double> timeout_s) {
    std::optional<Bytes> frame = link.receive(timeout_s);
    if (!frame) return std::nullopt;
    std::optional<Message> msg = decode_frame(*frame);
    // Nothing may wait in the buffer where readiness of the descriptor cannot
    // show it.
    link.flush_read_buffer();
    return msg;
}

// Discards everything else and has no time limit; the sender is not checked.
Message expect_message(Link& link, const MessageClass& type) {
    for (;;) {
        std::optional<Message> m = read_message(link);
        if (m && m->is(type)) return std::move(*m);
    }
}

void send_message(Link& link, const Message& message) {
    link.send(message.encode());
}

MacAddress source_of(const Message& message) {
    return MacAddress::from_bytes(message.bytes("OSA"));
}

void drop_waiting_frames(Link& link) {
    // More than a receive queue holds of minimum-size frames.
    constexpr int kMostDropped = 100000;
    link.flush_read_buffer();
    // The cap ends the loop even if frames arrive as fast as they are dropped.
    for (int i = 0; i < kMostDropped && link.receive(0.0); ++i) link.flush_read_buffer();
    link.flush_read_buffer();
}

bool from_local_modem(const Link& link, const Message& message) {
    // With no known modem or no source address there is nothing to compare, so the message is
    // accepted.
    if (!link.modem || !message.has("OSA")) return true;
    const MacAddress source = source_of(message);
    if (source == *link.modem) return true;
    if (log().is_enabled_for(logging::DEBUG))
        log().debug("Ignoring {} from {}: the modem is {}", message.class_name(), source.text(),
                    link.modem->text());
    return false;
}

Message request_confirmation(Link& link, const Message& request, const MessageClass& type) {
    std::optional<Message> answer;
    request_confirmation(
        link, request,
        [&](std::optional<Message>& m) {
            // The message is moved out only once accepted.
            if (!m || !m->is(type) || !from_local_modem(link, *m)) return false;
            answer = std::move(m);
            return true;
        },
        std::numeric_limits<double>::infinity());
    // Without a time limit only an answer (or an exception) ends the wait.
    return std::move(answer).value();
}

bool request_confirmation(Link& link, const Message& request,
                          const std::function<bool(std::optional<Message>& message)>& take,
                          double timeout_s, const utils::Clock& clock) {
    // Must precede the send: a stale answer could otherwise be taken for the new one, and draining
    // afterwards could lose the real answer.
    drop_waiting_frames(link);
    send_message(link, request);
    const Deadline deadline(timeout_s, clock);
    while (deadline.open()) {
        // Each wait gets only the time left, so unrelated frames do not extend the total.
        std::optional<std::optional<Message>> received = read_message(link, deadline.left());
        if (!received) return false;
        // The callback also sees empty messages and must test for them.
        if (take(*received)) return true;
    }
    return false;
}

}  // namespace nerio::slac::mmes

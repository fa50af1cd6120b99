// Messages over a link: one frame is one message, decoded by the registry.
#pragma once

#include <functional>
#include <optional>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mmes/registry.hpp"
#include "nerio/utils/clock.hpp"

namespace nerio::slac::mmes {

// ---------------------------------------------------------------------------
// Messages on the link.

// Reads the next frame from the link and decodes it (decode_frame). Blocks
// without limit (Ctrl-C ends the wait with Interrupted). The link's receive
// buffer is empty when it returns.
std::optional<Message> read_message(Link& link);

// Reads the next frame, waiting at most `timeout_s` seconds (none: without
// limit; a frame already buffered is taken at once), and decodes it as
// read_message(link) does. None when no frame came in time; otherwise the
// decoded message, itself none for a frame of an unknown kind.
std::optional<std::optional<Message>> read_message(Link& link, std::optional<double> timeout_s);

// Reads messages until one of class `type` (identity) arrives and returns it;
// other messages and unknown frames are dropped. No time-out.
Message expect_message(Link& link, const MessageClass& type);

// Encodes `message` and sends it as one frame (nothing is sent when encoding
// fails).
void send_message(Link& link, const Message& message);

// The sender (OSA) of a message.
MacAddress source_of(const Message& message);

// Drops the frames already waiting on the link, buffered or queued: none of
// them can answer a request that is not sent yet (a repeated or late answer
// to an earlier one, another client's). Stops after a bounded number, so
// that a flood cannot hold the request back for ever.
void drop_waiting_frames(Link& link);

// Whether `message` may be the local modem's answer: its sender is
// link.modem, or the modem's address is not known yet. A message from
// another station is logged at debug level.
bool from_local_modem(const Link& link, const Message& message);

// One request/confirmation exchange with the local modem: drops the frames
// already waiting, sends `request`, then reads messages until one of class
// `type` (identity) from the local modem (from_local_modem) arrives and
// returns it. Other messages and unknown frames are dropped. No time-out.
Message request_confirmation(Link& link, const Message& request, const MessageClass& type);

// The same exchange within `timeout_s` seconds on the steady clock of
// `clock`, counted from the sending, with the answer chosen by `take`: every
// message read (none for a frame of an unknown kind) goes to `take`, which
// also judges its sender (from_local_modem), until it returns true. False
// when the time runs out first. NaN and negative infinity allow no wait at
// all, positive infinity and more than 1e9 s wait without limit; a wait
// never blocks past the deadline.
bool request_confirmation(Link& link, const Message& request,
                          const std::function<bool(std::optional<Message>& message)>& take,
                          double timeout_s, const utils::Clock& clock = utils::system_clock());

}  // namespace nerio::slac::mmes

#include "nerio/slac/exchanges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac {
namespace {

constexpr double SOUNDING_WINDOW_S = 1.15;
constexpr double RESPONSE_WINDOW_S = 0.2;
constexpr double BATCH_PAUSE_S = 0.02;
// NUM_SOUNDS of CM_ATTEN_CHAR.IND is one byte: no more profiles are averaged.
constexpr int MAX_PROFILES = 255;

Bytes zero_bytes(std::size_t n) {
    return Bytes(n, 0);
}

bool all_zero(const Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

template <typename T>
const T& need(const std::optional<T>& v, std::string_view field) {
    if (!v) throw AttributeError(fmt::format("the association session has no {} yet", field));
    return *v;
}

bool same_mac(const Bytes& b, const MacAddress& m) {
    return b.size() == 6 && std::equal(b.begin(), b.end(), m.bytes().begin());
}

// The end of an attempt's reading on the steady clock, set when the
// attempt begins and never moved by the frames it reads; none: no limit.
class Deadline {
  public:
    Deadline(const utils::Clock& clock, double timeout_ms) {
        if (timeout_ms != NO_TIMEOUT) at_ = clock.steady() + timeout_ms / 1000.0;
    }
    // Milliseconds left (negative once passed; read_message counts that as
    // 0), or NO_TIMEOUT.
    double left_ms(const utils::Clock& clock) const {
        return at_ ? (*at_ - clock.steady()) * 1000.0 : NO_TIMEOUT;
    }
    // Whether `left_ms`, as left_ms gave it, means the deadline has passed.
    bool passed(double left_ms) const { return at_ && left_ms <= 0; }

  private:
    std::optional<double> at_;
};

// What an awaited message must pass before the Parts' checks: that it
// belongs to this run and comes from the expected station. It prints its
// line and gives false for a frame to skip.
using RunTest = std::function<bool(const SlacMessage&)>;

enum class Unusable { skip, end };

// The trace of one exchange.
class Trace {
  public:
    explicit Trace(const ExchangeEnv& env) : env_(env), out_(env.out) {}

    void line(std::string_view text) { out_ << text << '\n'; }

    void stamp() { times().push_back({env_.clock.wall(), env_.clock.steady()}); }

    // Milliseconds between the last two stamps (0.0 when there are fewer).
    static double last_interval_ms() {
        const auto& t = times();
        if (t.size() < 2) return 0.0;
        return (t[t.size() - 1].steady - t[t.size() - 2].steady) * 1000.0;
    }

    void timing(std::string_view label, std::string_view limit) {
        out_ << label << ' ' << text::float_repr(last_interval_ms()) << ' ' << limit << '\n';
    }
    // A stamp and the timing line of the interval it closes.
    void stamp_timing(std::string_view label, std::string_view limit) {
        stamp();
        timing(label, limit);
    }
    void time_since_last_received() {
        if (times().size() >= 2)
            out_ << "Time since last received message: " << text::float_repr(last_interval_ms())
                 << '\n';
    }

    void sent(const SlacMessage& m, Link& link, bool with_block) {
        out_ << "---> " << m.type().dotted << '\n' << m.text() << '\n';
        const Bytes frame = m.encode();
        if (with_block) out_ << hex_block(m.type(), frame) << '\n';
        link.send(frame);
    }

    void received(const SlacMessage& m) {
        out_ << "<--- " << m.type().dotted << '\n' << m.text() << '\n';
    }

    std::optional<SlacMessage> read(Link& link, double timeout) {
        return read_message(link, timeout, out_);
    }

    // One read of an attempt that reads until `deadline`. The link hands
    // out a frame already queued even when no time is left, so a queue of
    // frames to skip (strangers' frames arriving faster than the trace
    // prints them) would hold the attempt past its deadline for as long as
    // it lasts: after the attempt's first read, a passed deadline ends the
    // attempt (TimeoutError, as a wait that runs out) before the next read.
    std::optional<SlacMessage> read_until(Link& link, const Deadline& deadline, bool first) {
        const double left = deadline.left_ms(env_.clock);
        if (!first && deadline.passed(left)) throw TimeoutError(std::string{});
        return read(link, left);
    }

    // Reads until a message of `cls` passes `run_test`, or the deadline
    // passes (TimeoutError; none: no limit). A frame of another run or
    // another station (refused by `run_test`, which prints its line) is
    // skipped and the reading goes on. Anything but a message of `cls`
    // prints `skip`; it is skipped too with `Unusable::skip`, and ends the
    // reading with none with `Unusable::end`.
    std::optional<SlacMessage> await(Link& link, const Deadline& deadline, const SlacClass& cls,
                                     std::string_view skip, const RunTest& run_test,
                                     Unusable unusable) {
        for (bool first = true;; first = false) {
            auto m = read_until(link, deadline, first);
            if (!m || !m->is(cls)) {
                line(skip);
                if (unusable == Unusable::end) return std::nullopt;
                continue;
            }
            if (run_test && !run_test(*m)) continue;
            return m;
        }
    }

    // The timing line printed when an awaited message is in.
    struct Timing {
        std::string_view label;
        std::string_view limit;
    };

    // await, then for the message that came: a stamp, its timing line (none
    // given: the time since the last received message) and the message
    // itself.
    std::optional<SlacMessage> receive(Link& link, const Deadline& deadline, const SlacClass& cls,
                                       std::string_view skip, std::optional<Timing> arrival,
                                       const RunTest& run_test, Unusable unusable) {
        auto m = await(link, deadline, cls, skip, run_test, unusable);
        if (!m) return m;
        stamp();
        if (arrival)
            timing(arrival->label, arrival->limit);
        else
            time_since_last_received();
        received(*m);
        return m;
    }

    std::ostream& out() { return out_; }
    const ExchangeEnv& env() const { return env_; }

  private:
    const ExchangeEnv& env_;
    std::ostream& out_;
};

// Checks of one received message in a fixed order: the first failing one
// prints its line, the rest do not run.
class Checks {
  public:
    Checks(const SlacMessage& m, std::ostream& out) : m_(m), out_(out) {}

    Checks& uint(std::string_view field, uint64_t expected) {
        if (ok_ && m_.uint(field) != expected) fail_int(field);
        return *this;
    }
    Checks& bytes(std::string_view field, std::span<const uint8_t> expected) {
        if (ok_) {
            const Bytes& b = m_.bytes(field);
            if (!std::equal(b.begin(), b.end(), expected.begin(), expected.end()))
                fail_bytes(field);
        }
        return *this;
    }
    Checks& mac(std::string_view field, const MacAddress& expected) {
        return bytes(field, expected.span());
    }
    Checks& zeros(std::string_view field) {
        if (ok_ && !all_zero(m_.bytes(field))) fail_bytes(field);
        return *this;
    }
    // A check with its own refusal line.
    Checks& custom(bool passed, const std::string& line) {
        if (ok_ && !passed) {
            out_ << line << '\n';
            ok_ = false;
        }
        return *this;
    }
    bool ok() const { return ok_; }

    void fail_int(std::string_view field) {
        out_ << fmt::format("Received wrong {} 0x{:02X}", field, m_.uint(field)) << '\n';
        ok_ = false;
    }
    void fail_bytes(std::string_view field) {
        out_ << "Received wrong " << field << ' ' << hex_string(m_.bytes(field)) << '\n';
        ok_ = false;
    }

  private:
    const SlacMessage& m_;
    std::ostream& out_;
    bool ok_ = true;
};

// The run test of a message with a RunID: the session's, else "Received
// wrong RunID %s" and the frame is skipped.
bool same_run(const SlacMessage& m, const Bytes& run_id, std::ostream& out) {
    if (m.bytes("RunID") == run_id) return true;
    out << "Received wrong RunID " << hex_string(m.bytes("RunID")) << '\n';
    return false;
}

// The line of a frame skipped for its source, which it names; false.
bool skip_source(const SlacMessage& m, std::string_view why, std::ostream& out) {
    out << "Skipping " << m.type().dotted << " from " << m.mac("OSA").text() << ": " << why << '\n';
    return false;
}

// The run test of a message's source: `expected`, else one line naming the
// source, and the frame is skipped.
bool from_station(const SlacMessage& m, const MacAddress& expected, std::string_view who,
                  std::ostream& out) {
    return m.mac("OSA") == expected || skip_source(m, fmt::format("not {}", who), out);
}

// From the local modem, when its address is known.
bool from_modem(const SlacMessage& m, const Link& link, std::ostream& out) {
    return !link.modem || from_station(m, *link.modem, "the local modem", out);
}

// The run test of a parameter request: its source is a valid vehicle address.
bool from_vehicle(const SlacMessage& m, const Link& link, std::ostream& out) {
    return is_vehicle_address(m.mac("OSA"), link) || skip_source(m, "not a vehicle address", out);
}

Bytes aag_bytes(const std::vector<uint32_t>& aag, std::size_t n) {
    if (n > aag.size())
        throw ValueError(fmt::format("AAG holds {} groups, {} to send", aag.size(), n));
    Bytes out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (aag[i] > 255)
            throw ValueError(fmt::format("AAG group {} holds {}, above one byte", i, aag[i]));
        out.push_back(static_cast<uint8_t>(aag[i]));
    }
    return out;
}

// sum / n rounded to the nearest integer, halves to even (exact).
uint32_t mean_half_even(uint32_t sum, uint32_t n) {
    uint32_t q = sum / n, r = sum % n;
    if (2 * r > n || (2 * r == n && (q & 1))) ++q;
    return q;
}

}  // namespace

bool is_vehicle_address(const MacAddress& address, const Link& link) {
    return !address.is_group() && !address.is_zero() && address != link.host() &&
           address != LOCAL_MANAGEMENT_MAC && (!link.modem || address != *link.modem);
}

std::vector<TimeStamp>& times() {
    static std::vector<TimeStamp> stamps;
    return stamps;
}

void reset_times() {
    times().clear();
}

// --- key setting ------------------------------------------------------------
bool cm_set_key(Session& session, Link& link, double timeout, const ExchangeEnv& env) {
    Trace trace(env);
    const SlacMessage req = CM_SET_KEY__REQ.build(
        link, {SLAC_CM_SETKEY_KEYTYPE, SLAC_CM_SETKEY_MYNOUNCE, SLAC_CM_SETKEY_YOURNOUNCE,
               SLAC_CM_SETKEY_PID, SLAC_CM_SETKEY_PRN, SLAC_CM_SETKEY_PMN, SLAC_CM_SETKEY_CCO,
               session.NID, SLAC_CM_SETKEY_EKS, session.NMK});
    const Deadline deadline(env.clock, timeout);
    trace.sent(req, link, true);
    // A frame of another kind (a duplicated match confirmation, a neighbour's
    // broadcast) is skipped: only the modem's confirmation ends the wait.
    auto cnf = trace.await(
        link, deadline, CM_SET_KEY__CNF, "Skipping unexpected message",
        [&](const SlacMessage& m) { return from_modem(m, link, trace.out()); }, Unusable::skip);
    trace.received(*cnf);
    if (cnf->uint("RESULT") != 0) {
        trace.line("Device refused request");
        return false;
    }
    return true;
}

// --- vehicle side -------------------------------------------------------------
std::optional<bool> pev_cm_slac_param(Session& session, Link& link, double timeout,
                                      const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    const Deadline deadline(env.clock, timeout);
    trace.stamp();
    trace.sent(CM_SLAC_PARAM__REQ.build(link, session, {0, 0, run_id}), link, false);
    trace.stamp_timing("TP_EV_SLAC_init:", "(10s max)");
    // Any charger may confirm; only this run's confirmation is taken.
    auto cnf = trace.receive(
        link, deadline, CM_SLAC_PARAM__CNF, "Skipping unexpected message",
        Trace::Timing{"TT_match_response", "(200ms max)"},
        [&](const SlacMessage& m) { return same_run(m, run_id, trace.out()); }, Unusable::skip);
    if (!cnf) return std::nullopt;
    Checks c(*cnf, trace.out());
    c.custom(same_mac(cnf->bytes("MSOUND_TARGET"), BROADCAST_MAC),
             "Received wrong MSOUND_TARGET, ignoring")
        .uint("TIME_OUT", 6)
        .uint("RESP_TYPE", 1)
        .mac("FORWARDING_STA", link.host())
        .uint("APPLICATION_TYPE", 0)
        .uint("SECURITY_TYPE", 0)
        .bytes("RunID", run_id);
    if (!c.ok()) return false;
    session.NUM_SOUNDS = static_cast<int>(cnf->uint("NUM_SOUNDS"));
    session.TIME_OUT = static_cast<int>(cnf->uint("TIME_OUT"));
    session.FORWARDING_STA = cnf->mac("FORWARDING_STA");
    return true;
}

bool pev_cm_start_atten_char(Session& session, Link& link, double /*timeout*/,
                             const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    for (int pass = 0; pass < 3; ++pass) {
        trace.sent(CM_START_ATTEN_CHAR__IND.build(
                       link, session,
                       {0, 0, session.NUM_SOUNDS, session.TIME_OUT, 1, link.host(), run_id}),
                   link, false);
        trace.stamp();
        if (pass == 0)
            trace.timing("TP_match_sequence:", "(100ms max)");
        else
            trace.timing("TP_EV_batch_msg_interval:", "(20ms min, 50ms max)");
        env.clock.sleep(BATCH_PAUSE_S);
    }
    return true;
}

bool pev_cm_mnbc_sound(Session& session, Link& link, double /*timeout*/, const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    for (int cnt = 9; cnt >= 0; --cnt) {
        Bytes rnd = env.random.bytes(16);
        trace.sent(CM_MNBC_SOUND__IND.build(link, session,
                                            {0, 0, zero_bytes(SLAC_UNIQUE_ID_LEN), cnt, run_id,
                                             zero_bytes(8), std::move(rnd)}),
                   link, false);
        trace.stamp_timing("TP_EV_batch_msg_interval:", "(20ms min, 50ms max)");
        env.clock.sleep(BATCH_PAUSE_S);
    }
    return true;
}

std::optional<bool> pev_cm_atten_char(Session& session, Link& link, double timeout,
                                      const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    const Deadline deadline(env.clock, timeout);
    auto ind = trace.receive(
        link, deadline, CM_ATTEN_CHAR__IND, "Skipping unexpected message", std::nullopt,
        [&](const SlacMessage& m) { return same_run(m, run_id, trace.out()); }, Unusable::skip);
    if (!ind) return std::nullopt;
    Checks c(*ind, trace.out());
    c.uint("APPLICATION_TYPE", 0)
        .uint("SECURITY_TYPE", 0)
        .mac("SOURCE_ADDRESS", link.host())
        .bytes("RunID", run_id)
        .zeros("SOURCE_ID")
        .zeros("RESP_ID");
    if (!c.ok()) return false;
    session.EVSE_MAC = ind->mac("OSA");
    session.NUM_SOUNDS = static_cast<int>(ind->uint("NUM_SOUNDS"));
    session.NumGroups = static_cast<int>(ind->uint("NumGroups"));
    const Bytes& aag = ind->bytes("AAG");
    session.AAG = std::vector<uint32_t>(aag.begin(), aag.end());
    trace.sent(CM_ATTEN_CHAR__RSP.build(link, session,
                                        {0, 0, link.host(), run_id, zero_bytes(SLAC_UNIQUE_ID_LEN),
                                         zero_bytes(SLAC_UNIQUE_ID_LEN), 0}),
               link, false);
    trace.stamp_timing("TP_match_sequence:", "(100ms max)");
    return true;
}

std::optional<bool> pev_cm_slac_match(Session& session, Link& link, double timeout,
                                      const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    const MacAddress& evse_mac = need(session.EVSE_MAC, "EVSE_MAC");
    const Deadline deadline(env.clock, timeout);
    trace.sent(
        CM_SLAC_MATCH__REQ.build(link, session,
                                 {0, 0, 62, zero_bytes(SLAC_UNIQUE_ID_LEN), link.host(),
                                  zero_bytes(SLAC_UNIQUE_ID_LEN), evse_mac, run_id, zero_bytes(8)}),
        link, true);
    trace.stamp_timing("TP_EV_match_session:", "(500ms max)");
    // The key is taken only from the charger that characterised this run.
    auto cnf = trace.receive(
        link, deadline, CM_SLAC_MATCH__CNF, "Skipping unexpected message",
        Trace::Timing{"TT_match_response:", "(200ms max)"},
        [&](const SlacMessage& m) {
            return same_run(m, run_id, trace.out()) &&
                   from_station(m, evse_mac, "the charger of this run", trace.out());
        },
        Unusable::skip);
    if (!cnf) return std::nullopt;
    Checks c(*cnf, trace.out());
    c.uint("APPLICATION_TYPE", 0)
        .uint("SECURITY_TYPE", 0)
        .uint("MVFLength", 86)
        .zeros("PEV_ID")
        .mac("PEV_MAC", link.host())
        .zeros("EVSE_ID")
        .mac("EVSE_MAC", evse_mac)
        .bytes("RunID", run_id)
        .zeros("RSVD1")
        .custom(cnf->uint("RSVD2") == 0,
                fmt::format("Received wrong RSVD2 {:02X}", cnf->uint("RSVD2")));
    if (!c.ok()) return false;
    session.NID = cnf->bytes("NID");
    session.NMK = cnf->bytes("NMK");
    return true;
}

// --- supply-equipment side ------------------------------------------------
namespace {
bool answer_param_request(Session& session, Link& link, const SlacMessage& req, Trace& trace);
bool take_start_indication(Session& session, const SlacMessage& ind, const Bytes& run_id,
                           Trace& trace);
}  // namespace

bool evse_cm_slac_param(Session& session, Link& link, double timeout, const ExchangeEnv& env) {
    Trace trace(env);
    const Deadline deadline(env.clock, timeout);
    // The confirmation, and later the key, go to the request's source: only
    // a unicast vehicle's request is answered.
    auto req = trace.receive(
        link, deadline, CM_SLAC_PARAM__REQ, "Skipping unexpected message", std::nullopt,
        [&](const SlacMessage& m) { return from_vehicle(m, link, trace.out()); }, Unusable::end);
    if (!req) return false;
    return answer_param_request(session, link, *req, trace);
}

namespace {

// A parameter request taken (stamped and printed): its checks, then the
// session's PEV_MAC and RunID from it and the confirmation sent.
bool answer_param_request(Session& session, Link& link, const SlacMessage& req, Trace& trace) {
    Checks c(req, trace.out());
    c.uint("APPLICATION_TYPE", 0).uint("SECURITY_TYPE", 0);
    if (!c.ok()) return false;
    session.PEV_MAC = req.mac("OSA");
    session.RunID = req.bytes("RunID");
    trace.sent(CM_SLAC_PARAM__CNF.build(link, session,
                                        {BROADCAST_MAC, session.NUM_SOUNDS, session.TIME_OUT, 1,
                                         *session.PEV_MAC, 0, 0, *session.RunID}),
               link, false);
    trace.stamp_timing("TP_match_response:", "(100ms max)");
    return true;
}

// A start indication of the run taken (stamped and printed): its checks,
// then the sounding parameters into the session.
bool take_start_indication(Session& session, const SlacMessage& ind, const Bytes& run_id,
                           Trace& trace) {
    Checks c(ind, trace.out());
    c.uint("APPLICATION_TYPE", 0)
        .uint("SECURITY_TYPE", 0)
        .uint("RESP_TYPE", 1)
        .bytes("RunID", run_id);
    if (!c.ok()) return false;
    session.NUM_SOUNDS = static_cast<int>(ind.uint("NUM_SOUNDS"));
    session.TIME_OUT = static_cast<int>(ind.uint("TIME_OUT"));
    session.FORWARDING_STA = ind.mac("FORWARDING_STA");
    return true;
}

}  // namespace

bool evse_cm_start_atten_char(Session& session, Link& link, double timeout,
                              const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    const Deadline deadline(env.clock, timeout);
    auto ind = trace.receive(
        link, deadline, CM_START_ATTEN_CHAR__IND, "Skipping unexpected messages",
        Trace::Timing{"TT_match_sequence", "(400ms max)"},
        [&](const SlacMessage& m) { return same_run(m, run_id, trace.out()); }, Unusable::end);
    if (!ind) return false;
    return take_start_indication(session, *ind, run_id, trace);
}

StartWait evse_cm_start_atten_char_or_restart(Session& session, Link& link, double timeout,
                                              const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes run_id = need(session.RunID, "RunID");
    const Deadline deadline(env.clock, timeout);
    for (bool first = true;; first = false) {
        auto m = trace.read_until(link, deadline, first);
        if (m && m->is(CM_SLAC_PARAM__REQ)) {
            if (!from_vehicle(*m, link, trace.out())) continue;
            trace.stamp();
            trace.time_since_last_received();
            trace.received(*m);
            return answer_param_request(session, link, *m, trace) ? StartWait::restarted
                                                                  : StartWait::nothing;
        }
        if (!m || !m->is(CM_START_ATTEN_CHAR__IND)) {
            trace.line("Skipping unexpected messages");
            return StartWait::nothing;
        }
        if (!same_run(*m, run_id, trace.out())) continue;
        trace.stamp();
        trace.timing("TT_match_sequence", "(400ms max)");
        trace.received(*m);
        return take_start_indication(session, *m, run_id, trace) ? StartWait::started
                                                                 : StartWait::nothing;
    }
}

bool evse_cm_mnbc_sound(Session& session, Link& link, const ExchangeEnv& env) {
    Trace trace(env);
    int sounds = 0;
    session.sounds = 0;
    session.AAG = std::vector<uint32_t>(SLAC_ATTEN_NGROUPS, 0);
    std::vector<uint32_t>& aag = *session.AAG;
    const double start = times().empty() ? env.clock.steady() : times().back().steady;
    const double time_to_stop = start + SOUNDING_WINDOW_S;
    bool break_at_next = false;
    const Bytes& run_id = need(session.RunID, "RunID");
    const MacAddress& pev_mac = need(session.PEV_MAC, "PEV_MAC");

    while (env.clock.steady() < time_to_stop) {
        std::optional<SlacMessage> message;
        try {
            message = trace.read(link, (time_to_stop - env.clock.steady()) * 1000.0);
        } catch (const TimeoutError&) {
            continue;
        }
        if (!message) {
            trace.line("Skipping unexpected message");
        } else if (message->is(CM_MNBC_SOUND__IND)) {
            trace.out() << "<--- CM_MNBC_SOUND.IND " << sounds << '\n' << message->text() << '\n';
            if (!same_run(*message, run_id, trace.out()) ||
                !from_station(*message, pev_mac, "the vehicle of this run", trace.out()))
                continue;
            Checks c(*message, trace.out());
            c.uint("APPLICATION_TYPE", 0)
                .uint("SECURITY_TYPE", 0)
                .zeros("SenderID")
                .bytes("RunID", run_id)
                .zeros("RSVD");
            if (!c.ok()) continue;
            ++sounds;
            if (message->uint("CNT") == 0) break_at_next = true;
        } else if (message->is(CM_ATTEN_PROFILE__IND)) {
            trace.out() << "<--- CM_ATTEN_PROFILE.IND " << *session.sounds << '\n'
                        << message->text() << '\n';
            if (!from_modem(*message, link, trace.out())) continue;
            const Bytes& profile_mac = message->bytes("PEV_MAC");
            Checks c(*message, trace.out());
            c.custom(same_mac(profile_mac, pev_mac),
                     "Rejecting message from wrong EV. MAC: " + hex_string(profile_mac))
                .uint("NumGroups", SLAC_ATTEN_NGROUPS)
                .uint("RSVD", 0);
            if (!c.ok()) continue;
            if (*session.sounds < MAX_PROFILES) {
                session.NumGroups = static_cast<int>(message->uint("NumGroups"));
                const Bytes& groups = message->bytes("AAG");
                for (std::size_t i = 0; i < static_cast<std::size_t>(*session.NumGroups); ++i)
                    aag[i] += groups[i];
                ++*session.sounds;
            }
            if (break_at_next) break;
        } else {
            trace.line("Ingoring unexpected message");
            trace.line(message->text());
        }
        trace.out() << "Current TT_EVSE_match_mnbc: "
                    << text::float_repr((env.clock.steady() - start) * 1000.0) << " (1150ms max)"
                    << '\n';
        if (sounds == session.NUM_SOUNDS && *session.sounds == session.NUM_SOUNDS) break;
    }

    trace.stamp_timing("TT_EVSE_match_mnbc:", "(1150ms max)");
    if (*session.sounds == 0) return false;
    const auto n = static_cast<uint32_t>(*session.sounds);
    for (std::size_t i = 0; i < static_cast<std::size_t>(*session.NumGroups); ++i)
        aag[i] = mean_half_even(aag[i], n);
    return true;
}

bool evse_cm_atten_char(Session& session, Link& link, const ExchangeEnv& env) {
    Trace trace(env);
    const MacAddress& pev_mac = need(session.PEV_MAC, "PEV_MAC");
    const Bytes& run_id = need(session.RunID, "RunID");
    const int groups = need(session.NumGroups, "NumGroups");
    trace.sent(
        CM_ATTEN_CHAR__IND.build(
            link, session,
            {0, 0, pev_mac, run_id, zero_bytes(SLAC_UNIQUE_ID_LEN), zero_bytes(SLAC_UNIQUE_ID_LEN),
             need(session.sounds, "sounds"), groups,
             aag_bytes(need(session.AAG, "AAG"), static_cast<std::size_t>(std::max(groups, 0)))}),
        link, true);
    trace.stamp_timing("TP_EVSE_avg_atten_calc:", "(100ms max)");
    const double time_to_stop = times().back().steady + RESPONSE_WINDOW_S;

    std::optional<SlacMessage> rsp;
    while (env.clock.steady() < time_to_stop) {
        std::optional<SlacMessage> message;
        try {
            message = trace.read(link, (time_to_stop - env.clock.steady()) * 1000.0);
        } catch (const TimeoutError&) {
            continue;
        }
        if (!message || !message->is(CM_ATTEN_CHAR__RSP)) {
            trace.line("Skipping unexpected message");
            continue;
        }
        if (!same_run(*message, run_id, trace.out())) continue;
        Checks c(*message, trace.out());
        c.uint("APPLICATION_TYPE", 0)
            .uint("SECURITY_TYPE", 0)
            .mac("SOURCE_ADDRESS", pev_mac)
            .bytes("RunID", run_id)
            .zeros("SOURCE_ID")
            .zeros("RESP_ID");
        if (c.ok()) {
            rsp = std::move(message);
            break;
        }
    }
    if (!rsp) {
        trace.line("Did not received expected CM_ATTEN_CHAR__RSP");
        return false;
    }
    trace.stamp_timing("TT_match_response:", "(200ms max)");
    trace.received(*rsp);
    if (rsp->uint("Result") != 0) {
        trace.line("EV rejected SLAC process :(");
        return false;
    }
    return true;
}

bool evse_cm_slac_match(Session& session, Link& link, double timeout, const ExchangeEnv& env) {
    Trace trace(env);
    const Bytes& run_id = need(session.RunID, "RunID");
    const MacAddress& pev_mac = need(session.PEV_MAC, "PEV_MAC");
    const Deadline deadline(env.clock, timeout);
    // The key goes to the request's PEV_MAC: only the run's vehicle may ask
    // for it, so the confirmation goes back to the station that asked.
    auto req = trace.receive(
        link, deadline, CM_SLAC_MATCH__REQ, "Skipping unexpected message",
        Trace::Timing{"TT_EVSE_match_session:", "(10s max)"},
        [&](const SlacMessage& m) {
            return same_run(m, run_id, trace.out()) &&
                   from_station(m, pev_mac, "the vehicle of this run", trace.out());
        },
        Unusable::end);
    if (!req) return false;
    const uint64_t mvf = req->uint("MVFLength");
    Checks c(*req, trace.out());
    c.uint("APPLICATION_TYPE", 0).uint("SECURITY_TYPE", 0);
    if (c.ok() && mvf != 0x003E && mvf != 0x3E00) c.fail_int("MVFLength");
    c.zeros("PEV_ID")
        .mac("PEV_MAC", pev_mac)
        .zeros("EVSE_ID")
        .mac("EVSE_MAC", link.host())
        .bytes("RunID", run_id)
        .zeros("RSVD");
    if (!c.ok()) return false;
    session.PEV_MAC = req->mac("PEV_MAC");
    trace.sent(CM_SLAC_MATCH__CNF.build(
                   link, session,
                   {0, 0, 86, zero_bytes(SLAC_UNIQUE_ID_LEN), *session.PEV_MAC,
                    zero_bytes(SLAC_UNIQUE_ID_LEN), need(session.EVSE_MAC, "EVSE_MAC"),
                    *session.RunID, zero_bytes(8), session.NID, 0, session.NMK}),
               link, false);
    trace.stamp_timing("TP_match_response:", "(100ms max)");
    return true;
}

}  // namespace nerio::slac

// What the association machines' tests share besides the exchanges' helpers:
// a fake link that reports each frame received and each wait that ran out,
// the machine's environment on a manual clock, and the fixed keys and
// addresses of both sides.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assoc_test_support.hpp"
#include "nerio/slac/exchanges.hpp"
#include "nerio/slac/link.hpp"
#include "nerio/slac/protocol.hpp"
#include "nerio/slac/session.hpp"
#include "nerio/utils/signals.hpp"
#include "support/fake_application.hpp"
#include "support/fake_link.hpp"

namespace orvexa::test::assoc {

using nerio::slac::Bytes;
using nerio::slac::MacAddress;
using nerio::slac::SlacClass;
using nerio::slac::SlacValue;
using orvexa::test::FakeLink;

inline const MacAddress PEV_HOST{0x02, 0x00, 0x00, 0x00, 0x0E, 0x01};
inline const MacAddress EVSE_HOST{0x02, 0x00, 0x00, 0x00, 0x05, 0x01};
inline const MacAddress OTHER_PEV{0x02, 0x00, 0x00, 0x00, 0x0E, 0x99};
inline const MacAddress MODEM{0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};

inline nerio::slac::NetworkKey key_of(uint8_t first) {
    nerio::slac::NetworkKey k;
    for (std::size_t i = 0; i < k.nmk.size(); ++i) k.nmk[i] = static_cast<uint8_t>(first + i);
    for (std::size_t i = 0; i < k.nid.size(); ++i) k.nid[i] = static_cast<uint8_t>(0x70 + i);
    return k;
}

// Frames as the other side sends them: frame(class, from, to, payload).
using nerio::slac::testing::frame;
using nerio::slac::testing::zeros;

// The management type and the payload of a sent frame.
inline uint16_t mmtype_of(std::span<const uint8_t> f) {
    return f.size() < 17 ? 0 : static_cast<uint16_t>(f[15] | f[16] << 8);
}
inline std::optional<nerio::slac::SlacMessage> decoded(std::span<const uint8_t> f) {
    const SlacClass* cls = nerio::slac::find_slac_type(mmtype_of(f));
    if (!cls || f.size() < cls->sizeof_()) return std::nullopt;
    return cls->from_bytes(f.first(cls->sizeof_()));
}

// The fake link with hooks for every frame received and every wait that ran
// out (a retry loop's attempt that saw nothing).
class ScriptedLink : public FakeLink {
  public:
    using FakeLink::FakeLink;
    std::function<void()> on_timeout;
    // Called with every frame received.
    std::function<void(const Bytes&)> on_frame;
    int timeouts = 0;

    std::optional<Bytes> receive(std::optional<double> timeout_s) override {
        auto got = FakeLink::receive(timeout_s);
        if (got && on_frame) on_frame(*got);
        if (!got) {
            ++timeouts;
            if (on_timeout) on_timeout();
        }
        return got;
    }
};

// One machine's surroundings: clock, random source, trace, application, and
// the link the machine builds through its factory (scripted by `script`
// when built).
struct MachineWorld {
    FakeClock clock;
    FakeRandom random;
    std::ostringstream out;
    nerio::slac::ExchangeEnv env{clock, random, out};
    FakeApplication app;
    ScriptedLink* link = nullptr;
    int links_built = 0;
    MacAddress host;
    std::function<void(ScriptedLink&)> script;

    explicit MachineWorld(MacAddress h) : host(h) { nerio::slac::reset_times(); }
    ~MachineWorld() { nerio::signals::reset_interrupt(); }

    nerio::slac::LinkFactory factory() {
        return [this](const std::string& ifname) {
            auto l = std::make_unique<ScriptedLink>(clock, ifname, host);
            link = l.get();
            ++links_built;
            if (script) script(*l);
            return std::unique_ptr<nerio::slac::Link>(std::move(l));
        };
    }

    std::vector<uint16_t> sent_types() const {
        std::vector<uint16_t> t;
        for (const auto& f : link->sent) t.push_back(mmtype_of(f));
        return t;
    }
    // Empty when nothing was sent, so that a run that sent nothing fails its
    // check instead of reading past an empty list.
    std::optional<uint16_t> last_sent_type() const {
        if (link->sent.empty()) return std::nullopt;
        return mmtype_of(link->sent.back());
    }
    std::size_t count_sent(uint16_t mmtype) const {
        std::size_t n = 0;
        for (const auto& f : link->sent) n += mmtype_of(f) == mmtype;
        return n;
    }
    bool printed(const std::string& line) const {
        return ("\n" + out.str()).find("\n" + line + "\n") != std::string::npos;
    }
    std::size_t count_printed(const std::string& prefix) const {
        std::size_t n = 0;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

}  // namespace orvexa::test::assoc

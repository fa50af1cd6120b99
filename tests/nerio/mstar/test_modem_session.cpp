// The modem session: the statistics layout it chooses lasts as long as the
// session, and the registry is as before once it ends.
#include <gtest/gtest.h>

#include "nerio/mstar/modem_session.hpp"
#include "nerio/slac/mmes/mstar.hpp"
#include "nerio/utils/errors.hpp"
#include "support/fake_link.hpp"

namespace nerio::mstar::cli {
namespace {

namespace vs = slac::mmes::mstar;
using slac::mmes::PwmLayout;

TEST(ModemSession, TheChosenLayoutLastsAsLongAsTheSession) {
    const auto& cat = vs::load();
    auto& registry = slac::mmes::mme_types();
    const auto* cnf_before = registry.find(vs::PWM_STATS_CNF_KEY);
    const auto* ind_before = registry.find(vs::PWM_STATS_IND_KEY);
    orvexa::test::FakeClock clock;
    struct Case {
        std::vector<std::optional<std::string>> versions;  // chosen in turn
        std::optional<PwmLayout> layout;
        const slac::mmes::MessageClass* cnf;
    };
    const Case cases[] = {
        {{std::nullopt, "X-2.6.8"}, PwmLayout::new_layout, &cat.VS_GET_PWM_STATS__CNF},
        {{std::nullopt, "X-2.6.7"}, PwmLayout::old_layout, &cat.VS_GET_PWM_STATS_OLD__CNF},
        {{std::nullopt}, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        {
            ModemSession session(std::make_unique<orvexa::test::FakeLink>(clock));
            for (const auto& v : c.versions) session.choose_statistics_layout(v);
            EXPECT_EQ(session.statistics_layout(), c.layout);
            EXPECT_EQ(registry.find(vs::PWM_STATS_CNF_KEY), c.cnf);
        }
        EXPECT_EQ(registry.find(vs::PWM_STATS_CNF_KEY), cnf_before);
        EXPECT_EQ(registry.find(vs::PWM_STATS_IND_KEY), ind_before);
    }
    // A version of another form fails the choice; the registry still comes back.
    {
        ModemSession session(std::make_unique<orvexa::test::FakeLink>(clock));
        EXPECT_THROW(session.choose_statistics_layout("no-dash-digits"), Error);
    }
    EXPECT_EQ(registry.find(vs::PWM_STATS_CNF_KEY), cnf_before);
}

}  // namespace
}  // namespace nerio::mstar::cli

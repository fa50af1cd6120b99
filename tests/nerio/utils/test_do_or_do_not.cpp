#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio/utils/do_or_do_not.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::utils {
namespace {

// A routine that acquires only while `open` holds; it records every step in
// `trail` and, when `absorb` is set, absorbs the error of the block.
struct Door {
    bool open = true;
    bool absorb = false;
    std::vector<std::string> trail;

    Acquisition<std::string> operator()(const std::string& who) {
        trail.push_back("ask " + who);
        if (!open) return std::nullopt;
        trail.push_back("acquire");
        return Acquired<std::string>{"key-" + who, [this](std::exception_ptr error) {
                                         trail.push_back(error ? "release after error" : "release");
                                         return absorb;
                                     }};
    }
};

TEST(DoOrDoNot, TheCallFormRunsOnlyWhenTheRoutineAcquiresDecidingAnewEachCall) {
    Door door;
    auto through_door =
        do_or_do_not_contextmanager(NamedFunction<Acquisition<std::string>(const std::string&)>(
            "through_door", std::ref(door), "Enters when the door is open."));
    EXPECT_EQ(through_door.name(), "through_door");
    EXPECT_EQ(through_door.doc(), "Enters when the door is open.");

    auto wrapped = through_door(std::string("ann"))
                       .wrap(NamedFunction<int(int)>(
                           "twice", [](int x) { return x * 2; }, "Doubles."));
    EXPECT_EQ(wrapped.name(), "twice");
    EXPECT_EQ(wrapped.doc(), "Doubles.");

    EXPECT_EQ(wrapped(21), std::optional<int>(42));
    door.open = false;
    EXPECT_EQ(wrapped(21), std::nullopt);
    door.open = true;
    EXPECT_EQ(wrapped(1), std::optional<int>(2));
    // The factory's argument reaches the routine on every call of the wrapper.
    EXPECT_EQ(door.trail, (std::vector<std::string>{"ask ann", "acquire", "release", "ask ann",
                                                    "ask ann", "acquire", "release"}));
}

TEST(DoOrDoNot, TheScopeFormHandsOverTheValueOrRaisesNotYielding) {
    Door door;
    auto through_door = do_or_do_not_contextmanager(std::ref(door));
    std::string seen;
    through_door(std::string("bob")).with([&](std::string& key) { seen = key; });
    EXPECT_EQ(seen, "key-bob");
    EXPECT_EQ(door.trail.back(), "release");

    door.open = false;
    bool ran = false;
    EXPECT_THROW(through_door(std::string("bob")).with([&] { ran = true; }),
                 DoOrDoNotContextManager<std::string>::NotYieldingException);
    // A handler for runtime errors catches it too.
    try {
        through_door(std::string("bob")).with([&] { ran = true; });
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.kind(), "NotYieldingException");
        EXPECT_EQ(e.message(), "");
    }
    EXPECT_FALSE(ran);

    // Inside a suppressor the block is skipped silently.
    bool after = false;
    suppress_not_yielding([&] {
        through_door(std::string("bob")).with([&] { ran = true; });
        after = true;  // not reached: the scope declined
    });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(after);
    // Further kinds are swallowed on request; others go on.
    EXPECT_NO_THROW(suppress_not_yielding<ValueError>([] { throw ValueError("x"); }));
    EXPECT_THROW(suppress_not_yielding([] { throw ValueError("x"); }), ValueError);
    EXPECT_THROW(suppress_not_yielding<KeyError>([] { throw ValueError("x"); }), ValueError);
}

TEST(DoOrDoNot, ErrorsOfTheGuardedWorkGoWhereTheRoutineSends) {
    Door door;
    auto through_door = do_or_do_not_contextmanager(std::ref(door));
    auto failing = through_door(std::string("c")).wrap([]() -> int { throw ValueError("bad"); });

    // Not absorbed: the error reaches the caller after the release ran.
    EXPECT_THROW(failing(), ValueError);
    EXPECT_EQ(door.trail.back(), "release after error");

    // Absorbed by the routine: the wrapper returns none.
    door.absorb = true;
    EXPECT_EQ(failing(), std::nullopt);
    // Same in the scope form: execution goes on after the block.
    EXPECT_NO_THROW(through_door(std::string("c")).with([] { throw ValueError("bad"); }));

    // A NotYieldingException let out by the guarded work (a nested scope that
    // declined) is swallowed by the wrapper.
    door.absorb = false;
    auto nested =
        through_door(std::string("c")).wrap([]() -> int { throw NotYieldingException(); });
    EXPECT_EQ(nested(), std::nullopt);

    // A routine that raises another error in place of the block's.
    auto replacing = do_or_do_not_contextmanager([]() -> Acquisition<int> {
        return Acquired<int>{1, [](std::exception_ptr e) -> bool {
                                 if (e) throw KeyError("other");
                                 return false;
                             }};
    });
    EXPECT_THROW(replacing().with([] { throw ValueError("first"); }), KeyError);
    // A routine that raises while acquiring: out unchanged, the work not run.
    bool ran = false;
    auto broken = do_or_do_not_contextmanager([]() -> Acquisition<int> { throw IndexError("no"); });
    EXPECT_THROW(broken().wrap([&] { ran = true; })(), IndexError);
    EXPECT_FALSE(ran);
}

TEST(DoOrDoNot, AnEnteredObjectCanNeitherBeEnteredAgainNorRecreated) {
    int calls = 0;
    DoOrDoNotContextManager<int> scope([&]() -> Acquisition<int> {
        ++calls;
        return Acquired<int>{7, nullptr};
    });
    EXPECT_EQ(scope.enter(), 7);
    EXPECT_FALSE(scope.exit(nullptr));
    try {
        scope.enter();
        ADD_FAILURE() << "entered twice";
    } catch (const AttributeError& e) {
        EXPECT_EQ(e.message(),
                  "the scope was entered already: its acquisition routine is used up, so it can "
                  "be neither entered again nor re-created");
    }
    EXPECT_THROW(scope.recreate(), AttributeError);
    EXPECT_THROW(scope.wrap([] {}), AttributeError);
    EXPECT_EQ(calls, 1);
    // Without a releasing part an error of the block goes on.
    DoOrDoNotContextManager<int> plain([]() -> Acquisition<int> { return Acquired<int>{1, {}}; });
    EXPECT_THROW(plain.with([] { throw ValueError("v"); }), ValueError);
}

TEST(DoOrDoNot, AVoidFunctionRunsOrIsSkipped) {
    bool open = true;
    auto gate = do_or_do_not_contextmanager([&]() -> Acquisition<bool> {
        if (!open) return std::nullopt;
        return Acquired<bool>{true, {}};
    });
    int runs = 0;
    auto count = gate().wrap([&](int by) { runs += by; });
    count(2);
    open = false;
    count(5);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace nerio::utils

/*
 * Checks four helpers: a singleton base, a registry of class ancestry, a weakly bound method and
 * an object whose look-ups are serialised by a lock. The small types above each test serve as its
 * subjects and count constructions or calls, so that a test can tell how often something really
 * ran. Singletons and ancestry records last for the whole process, so each test uses types of its
 * own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nerio/utils/class_utils.hpp"
#include "nerio/utils/errors.hpp"

namespace nerio::utils {
namespace {

struct Shared : Singleton<Shared> {
    static inline int constructed = 0;
    int value;

  protected:
    // The base builds the object, so it needs access to the protected constructor.
    friend class Singleton<Shared>;
    explicit Shared(int v = 0) : value(v) { ++constructed; }
};

// Inherits instance from two Singleton bases; without the using declaration the name would be
// ambiguous.
struct SharedChild : Shared, Singleton<SharedChild> {
    using Singleton<SharedChild>::instance;

  private:
    friend class Singleton<SharedChild>;
    SharedChild() : Shared(99) {}
};

TEST(Singleton, OneInstanceBuiltFromTheFirstArguments) {
    Shared& a = Shared::instance(1);
    Shared& b = Shared::instance(2);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(b.value, 1);
    EXPECT_EQ(Shared::constructed, 1);

    SharedChild& c = SharedChild::instance();
    // Cast to the common base, so that two distinct objects are compared and not two unrelated
    // pointer types.
    EXPECT_NE(static_cast<Shared*>(&c), &a);
    EXPECT_EQ(c.value, 99);
    EXPECT_EQ(&Shared::instance(), &a);
}

struct Flaky : Singleton<Flaky> {
    static inline int attempts = 0;

  private:
    friend class Singleton<Flaky>;
    Flaky() {
        if (++attempts == 1) throw RuntimeError("first fails");
    }
};

// The throwing first attempt must store nothing: the second call constructs again, making two
// attempts, and the third returns that object.
TEST(Singleton, FailedFirstConstructionIsRetried) {
    EXPECT_THROW(Flaky::instance(), RuntimeError);
    Flaky& f = Flaky::instance();
    EXPECT_EQ(&f, &Flaky::instance());
    EXPECT_EQ(Flaky::attempts, 2);
}

struct A {};
struct B {};
struct M {};
struct C {};
struct TrackerBase {};

TEST(InheritorTracker, RecordsUnderEveryAncestor) {
    InheritorTracker::record<TrackerBase, InheritorTracker>();
    InheritorTracker::record<A, TrackerBase>();
    InheritorTracker::record<B, A>();
    InheritorTracker::record<C, B, M>();
    using V = std::vector<std::type_index>;
    EXPECT_EQ(InheritorTracker::inheritors<InheritorTracker>(),
              (V{typeid(TrackerBase), typeid(A), typeid(B), typeid(C)}));
    EXPECT_EQ(InheritorTracker::inheritors<A>(), (V{typeid(B), typeid(C)}));
    EXPECT_EQ(InheritorTracker::inheritors<B>(), (V{typeid(C)}));
    EXPECT_EQ(InheritorTracker::inheritors<M>(), (V{typeid(C)}));
    EXPECT_TRUE(InheritorTracker::inheritors<C>().empty());
    // B's whole chain comes before M, because B is named first and M need only follow B.
    EXPECT_EQ(InheritorTracker::linearisation(typeid(C)),
              (V{typeid(C), typeid(B), typeid(A), typeid(TrackerBase), typeid(InheritorTracker),
                 typeid(M)}));
}

struct X {};
struct Y {};
struct XY {};
struct YX {};
struct Bad {};

TEST(InheritorTracker, InconsistentOrderIsRefusedAndRecordsNothing) {
    InheritorTracker::record<XY, X, Y>();
    InheritorTracker::record<YX, Y, X>();
    // XY puts X before Y and YX puts Y before X, so no order for Bad can satisfy both.
    EXPECT_THROW((InheritorTracker::record<Bad, XY, YX>()), TypeError);
    EXPECT_EQ(InheritorTracker::inheritors<XY>().size(), 0u);
}

struct Receiver {
    int calls = 0;
    int add(int a, int b) {
        ++calls;
        return a + b;
    }
    void poke() { ++calls; }
};

TEST(WeakMethodProxy, CallsWhileAliveAndNothingAfter) {
    auto r = std::make_shared<Receiver>();
    auto add = weak_method(r, &Receiver::add);
    auto poke = weak_method(r, &Receiver::poke);
    EXPECT_EQ(add(2, 3), 5);
    poke();
    EXPECT_EQ(r->calls, 2);
    std::weak_ptr<Receiver> w = r;
    r.reset();
    EXPECT_TRUE(w.expired());  // the proxy did not keep it alive
    // The result is an optional, so a dead receiver gives an empty value where a live one gave 5.
    EXPECT_EQ(add(2, 3), std::nullopt);
    poke();
    EXPECT_FALSE(add.alive());
}

struct Target {
    int counter = 0;
    int bump() { return ++counter; }
};

TEST(ThreadSafeObject, LookupsAreSerialisedAndReentrant) {
    ThreadSafeObject<Target> obj(Target{});
    auto bump = obj.get(&Target::bump);
    EXPECT_EQ(bump(), 1);
    EXPECT_EQ(obj.get(&Target::counter), 1);
    // A nested look-up from within a look-up does not block.
    EXPECT_EQ(obj.lookup([&](const Target&) { return obj.get(&Target::counter); }), 1);
    // A failing look-up releases the lock.
    EXPECT_THROW(obj.lookup([](const Target&) -> int { throw AttributeError("nosuch"); }),
                 AttributeError);
    // A second thread is needed here: the lock is reentrant, so the same thread would not notice
    // one left held by the failed look-up.
    std::atomic<int> seen{0};
    std::thread t([&] { seen = obj.get(&Target::counter); });
    t.join();
    EXPECT_EQ(seen, 1);

    // Look-ups under the lock from several threads see consistent values.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) obj.lookup([](Target& tg) { return ++tg.counter; });
        });
    for (auto& th : ts) th.join();
    // One bump at the start plus 4 threads x 1000 increments; a lost update would give less.
    EXPECT_EQ(obj.get(&Target::counter), 4001);
}

}  // namespace
}  // namespace nerio::utils

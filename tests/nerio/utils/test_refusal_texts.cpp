// The refusals of the text, logging, thread and class helpers: each failing
// path gives its kind and a one-line text that says what failed and names
// the value.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "nerio/utils/class_utils.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/log_setup.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/text.hpp"
#include "nerio/utils/threads.hpp"
#include "text_tables.hpp"

namespace nerio {
namespace {

using text::Json;
using text::testing::error_of;

// One level is a bare empty array and each turn of the loop wraps it once more, so nested(3) gives
// [[[]]]. A count below one still gives one level. The rows ask for kMaxNesting + 1, the first
// depth past the limit.
Json nested(int levels) {
    Json v = Json::array();
    for (int i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
}

// Restores the root logger that a refused set-up leaves without handlers.
void set_logging(const utils::LoggingOptions& options) {
    // Read before the set-up runs, so that the catch block can put back the level from before the
    // call. A set-up that succeeds is left in place.
    const int level = logging::root().level();
    try {
        utils::set_standard_logging(options);
    } catch (...) {
        logging::root().clear_handlers();
        logging::root().set_level(level);
        // Rethrown unchanged, because the row compares the kind and text of this very error.
        throw;
    }
}

// New threads get a stack as large as the address space, so that the system
// cannot create one; the default comes back afterwards.
class HugeDefaultStack {
  public:
    // The old default is saved before it is replaced. The default belongs to the whole process, so
    // while this object lives it affects every thread created without a stack size of its own.
    HugeDefaultStack() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // Clearing the low 16 bits rounds the largest size down to a multiple of 64 KiB, since a
        // system may reject a stack size that is not a multiple of its page size.
        pthread_attr_setstacksize(&huge,
                                  std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF});
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~HugeDefaultStack() {
        // The saved attributes must be handed back before they are destroyed.
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    // A copy would restore and destroy the same saved attributes a second time.
    HugeDefaultStack(const HugeDefaultStack&) = delete;
    HugeDefaultStack& operator=(const HugeDefaultStack&) = delete;

  private:
    pthread_attr_t saved_;
};

// The system's reason for refusing a thread under HugeDefaultStack.
std::string reason_no_thread_starts() {
    const HugeDefaultStack huge;
    pthread_t id;
    // The null attribute argument makes the call use the process default, and so the huge stack.
    // The error number is the return value, not errno.
    const int rc = pthread_create(
        &id, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (rc == 0) pthread_join(id, nullptr);
    // Taking the text from the system keeps the expected message free of any one platform's
    // wording.
    return std::generic_category().message(rc);
}

// Classes whose bases give two orders of the same ancestors.
struct P {};
struct Q {};
// These types inherit nothing in C++: their bases are only the ones named in the record calls
// below.
struct PQ {};
struct QP {};
struct Clash {};

// One refusal: call has to throw, and error must match the result in full, not just in part.
struct Row {
    const char* what;
    std::function<void()> call;
    std::string error;  // "Kind: message"
};

TEST(RefusalTexts, EachFailingPathGivesItsKindAndOwnWords) {
    const Row rows[] = {
        {"JSON: infinity",
         [] {
             text::json_dumps(Json::array({1.0, HUGE_VAL}));
         },
         "ValueError: cannot write inf as JSON: a JSON number is finite"},
        {"JSON: minus infinity", [] { text::json_dumps(Json(-HUGE_VAL)); },
         "ValueError: cannot write -inf as JSON: a JSON number is finite"},
        {"JSON: NaN",
         [] {
             text::json_dumps(Json::object({{"k", std::nan("")}}));
         },
         "ValueError: cannot write nan as JSON: a JSON number is finite"},
        {"JSON: bytes",
         [] {
             text::json_dumps(Json::array({Json::binary({1, 2})}));
         },
         "TypeError: cannot write a byte string as JSON: JSON has no byte strings"},
        {"JSON: discarded", [] { text::json_dumps(Json(Json::value_t::discarded)); },
         "TypeError: cannot write a discarded value as JSON: it holds no value"},
        {"JSON: too deep", [] { text::json_dumps(nested(text::kMaxNesting + 1)); },
         "ValueError: cannot write the value as JSON: it nests deeper than 500 levels"},
        {"pretty-printer: too deep", [] { text::pformat(nested(text::kMaxNesting + 1)); },
         "ValueError: cannot pretty-print the value: it nests deeper than 500 levels"},
        {"rounding beyond the largest float",
         [] { text::round_half_even(1.7976931348623157e308, -308); },
         "OverflowError: cannot round 1.7976931348623157e+308 to -308 decimal places: the result "
         "is too large for a float"},
        {"log level name", [] { set_logging({.loglvl = utils::LevelSpec{"FOO"}}); },
         "ValueError: cannot set the log level 'FOO': the level names are CRITICAL, FATAL, "
         "ERROR, WARN, WARNING, INFO, DEBUG and NOTSET"},
        {"log level value", [] { set_logging({.loglvl = utils::LevelSpec{15}}); },
         "ValueError: cannot set the log level 15: the level values are 50, 40, 30, 20, 10 and "
         "0"},
        {"thread started twice",
         [] {
             utils::EasyThread t([] {}, "twice");
             t.start();
             try {
                 t.start();
             } catch (...) {
                 // The first start succeeded, so its thread is joined before the error leaves and
                 // t is destroyed.
                 t.join();
                 throw;
             }
         },
         "RuntimeError: cannot start the thread 'twice': it was started before"},
        {"thread joined from itself",
         [] {
             utils::EasyThread* self = nullptr;
             // Carries the error out of the thread, since an exception cannot pass from one thread
             // to another by unwinding.
             std::exception_ptr error;
             utils::EasyThread t(
                 [&] {
                     try {
                         self->join();
                     } catch (...) {
                         error = std::current_exception();
                     }
                 },
                 "self-join");
             // Set before the start, so the thread's body never sees a null pointer.
             self = &t;
             t.start();
             t.join();
             // The join above has ended the thread, so error can be read without a lock and
             // rethrown where error_of can catch it.
             if (error) std::rethrow_exception(error);
         },
         "RuntimeError: cannot join the thread 'self-join' from itself: it would wait for its "
         "own end"},
        {"thread the system cannot create",
         [] {
             utils::EasyThread t([] {}, "no-room");
             // Declared after t, so it is destroyed first: when start throws, the normal default
             // is back before t goes.
             const HugeDefaultStack huge;
             t.start();
         },
         "RuntimeError: cannot start the thread 'no-room': " + reason_no_thread_starts()},
        {"class without a consistent order of ancestors",
         [] {
             utils::InheritorTracker::record<PQ, P, Q>();
             utils::InheritorTracker::record<QP, Q, P>();
             // PQ puts P before Q and QP puts Q before P, so no single order of Clash's ancestors
             // can keep both. The two bases are recorded first to set up that conflict.
             utils::InheritorTracker::record<Clash, PQ, QP>();
         },
         "TypeError: cannot record the class nerio::(anonymous namespace)::Clash: its bases, in "
         "the order given, contradict the order of their own ancestors"},
    };
    // A mismatch does not stop the loop, so one run reports every row that differs, each by its
    // label.
    for (const Row& row : rows) EXPECT_EQ(error_of(row.call), row.error) << row.what;
}

}  // namespace
}  // namespace nerio

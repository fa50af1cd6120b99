// Managed threads: the interface every thread-like object offers to the
// executor, its one-OS-thread implementation and the periodic thread.
//
// EasyThread runs its target on a new OS thread once started. Its run flag
// `is_running` is the stop request the target polls; start() raises it,
// stop() lowers it and (by default) waits for the thread. The thread's body
// names the kernel thread (first 15 bytes, through
// /proc/self/task/<tid>/comm; a failure is logged and the thread runs all
// the same), gives log lines the thread's whole name, and logs an error
// escaping the target ("Caught exception in thread", with its text) before
// reporting it to the crash hook on the same thread (the executor installs
// its crash report there; this header knows no executor). Interruption and
// exit requests end the thread unreported.
//
// Lifetime: the destructor lowers the flag and waits for the thread. The
// last owner may also let go inside the target, on the thread itself: the
// destructor then cannot wait for its own thread and lets it go on alone,
// so everything the body touches after the target returns lives in a state
// the body shares (the run flag among it), never in the object. An error
// that escapes such a target is logged but reported to the crash hook only
// while the object exists. A derived class whose thread runs over members
// of its own does the same with them: it hands EasyThread a loop that owns
// its state (see PeriodicThread); a class whose target captures `this`
// must never be released from within its thread and must end the thread in
// its own destructor, before its members go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nerio/utils/event_flag.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/named_function.hpp"

namespace nerio::utils {

class ManagedThread {
  public:
    virtual ~ManagedThread() = default;
    virtual std::string name() const = 0;
    // The thread's identity once it has run, else none.
    virtual std::optional<std::uint64_t> ident() const = 0;
    virtual void start() = 0;
    // Tells the thread to stop; with `join`, waits for it to end.
    virtual void stop(bool join = true) = 0;
    // Waits for the end of the thread, at most `timeout` seconds (none:
    // without limit). A caller that must know asks is_alive() afterwards.
    virtual void join(std::optional<double> timeout = std::nullopt) = 0;
    virtual bool is_alive() const = 0;
};

// Told, on the crashing thread, of a thread whose target let an error
// escape. One process-wide hook; none (the start) tells nobody.
using ThreadCrashHook = void (*)(ManagedThread&);
void set_thread_crash_hook(ThreadCrashHook hook) noexcept;

class EasyThread : public ManagedThread {
    // What the running body shares with the object (threads.cpp): it lives
    // as long as either.
    struct State;
    std::shared_ptr<State> state_;

  public:
    using Target = std::function<void()>;

    // A thread that will run `target` (bind arguments into it) under
    // `name` (default "Thread-N"). Nothing starts yet.
    explicit EasyThread(Target target, std::optional<std::string> name = std::nullopt);
    ~EasyThread() override;
    EasyThread(const EasyThread&) = delete;
    EasyThread& operator=(const EasyThread&) = delete;

    std::string name() const override;
    // Renames the thread: log lines follow at once, the kernel name (written
    // when the thread starts) stays.
    void set_name(std::string name);
    std::optional<std::uint64_t> ident() const override;
    // The kernel's thread id (the number under /proc/self/task), once run.
    std::optional<int> native_id() const;

    // Raises the run flag, then starts the OS thread and waits until it
    // runs under its kernel name. A second start fails with RuntimeError
    // (the flag is raised by then).
    void start() override;
    // Lowers the run flag; with `join`, then waits for the thread (this
    // object's join). From the thread itself with `join`: RuntimeError.
    void stop(bool join = true) override;
    void join(std::optional<double> timeout = std::nullopt) override;
    bool is_alive() const override;

    // Scope use (Scope<EasyThread>): entering starts; leaving stops, waiting
    // for the thread only when no error is leaving.
    void enter() { start(); }
    void exit(bool error_leaving) { stop(!error_leaving); }

    // A thread equals itself and its own OS thread, nothing else.
    bool operator==(const EasyThread& other) const { return this == &other; }
    bool operator==(std::thread::id id) const;
    // The EasyThread running the calling thread, or null.
    static EasyThread* current();

    // The run flag: read by the target, written by start and stop only. It
    // lives in the shared state.
    std::atomic<bool>& is_running;

  protected:
    // A derived class's thread body: it is given the run flag, and owns
    // (by shared_ptr) everything it touches, `this` never, so that it may
    // outlive the object.
    using Loop = std::function<void(const std::atomic<bool>& running)>;
    EasyThread(Loop loop, std::optional<std::string> name);

  private:
    static void body(State& state, EasyThread* self);

    std::thread thread_;
};

// Calls `func` again and again with a pause of `dt` seconds after each call,
// until stopped. The pause is cut short by reset_timer() and by stop().
class PeriodicThread : public EasyThread {
  public:
    // `name` defaults to func's name, "-" and dt with three decimals
    // ("tick-0.500"); a func without a name (nor a wrapped one) fails with
    // AttributeError then.
    PeriodicThread(double dt, NamedFunction<void()> func, std::function<void()> stop_func = {},
                   std::optional<std::string> name = std::nullopt);
    ~PeriodicThread() override;

    // Lowers the flag, cuts the pause short, calls stop_func on the calling
    // thread (when given), then stops as EasyThread does.
    void stop(bool join = true) override;
    // Ends the pause in progress (or the next one, during a call).
    void reset_timer();

    double dt() const;
    // Set after every call of func; never cleared here.
    EventFlag& executed_event();

    static std::string default_name(const NamedFunction<void()>& func, double dt);

  private:
    // The loop's own state: func, the pause and the two events.
    struct Calls;
    PeriodicThread(std::shared_ptr<Calls> calls, std::function<void()> stop_func,
                   std::optional<std::string> name);

    std::shared_ptr<Calls> calls_;
    std::function<void()> stop_func_;
};

namespace detail {
// Where the per-thread name files live ("/proc/self/task"); tests point it
// elsewhere to see a failing write.
void set_task_dir(std::string dir);
}  // namespace detail

}  // namespace nerio::utils

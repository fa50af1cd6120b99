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
// Lifetime: the destructor lowers the flag and waits for the thread. A class
// deriving from EasyThread whose target uses the derived class's members
// must end the thread in its own destructor (see PeriodicThread), before
// those members go.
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

    // The run flag: read by the target, written by start and stop only.
    std::atomic<bool> is_running{false};

  private:
    void body();
    void name_kernel_thread();

    Target target_;
    std::shared_ptr<logging::ThreadNameCell> name_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
    bool started_ = false;
    bool launched_ = false;
    bool alive_ = false;
    bool finished_ = false;
    std::thread::id id_{};
    std::optional<std::uint64_t> ident_;
    std::optional<int> native_id_;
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
    // The loop the thread runs.
    void run();

    double dt() const { return dt_; }
    // Set after every call of func; never cleared here.
    EventFlag& executed_event() { return executed_; }

    static std::string default_name(const NamedFunction<void()>& func, double dt);

  private:
    double dt_;
    NamedFunction<void()> func_;
    std::function<void()> stop_func_;
    EventFlag interrupt_;
    EventFlag executed_;
};

namespace detail {
// Where the per-thread name files live ("/proc/self/task"); tests point it
// elsewhere to see a failing write.
void set_task_dir(std::string dir);
}  // namespace detail

}  // namespace nerio::utils

#include "nerio/utils/threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/log_setup.hpp"

namespace nerio::utils {

namespace {

thread_local EasyThread* t_current = nullptr;
std::atomic<unsigned> g_thread_counter{0};
std::atomic<ThreadCrashHook> g_crash_hook{nullptr};

std::mutex g_task_dir_mutex;
std::string g_task_dir = "/proc/self/task";

std::string task_dir() {
    std::lock_guard lk(g_task_dir_mutex);
    return g_task_dir;
}

// Linux keeps the first 15 bytes of a thread's name.
constexpr std::size_t kKernelNameBytes = 15;

// The thread facility's own report of an error that leaves a thread: one
// line on stderr, whatever logging is set up.
void report_uncaught(const std::string& name, std::exception_ptr ep) {
    std::string text =
        fmt::format("thread '{}' ended early: {}\n", name, logging::describe_exception(ep));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void set_thread_crash_hook(ThreadCrashHook hook) noexcept {
    g_crash_hook.store(hook);
}

namespace detail {
void set_task_dir(std::string dir) {
    std::lock_guard lk(g_task_dir_mutex);
    g_task_dir = std::move(dir);
}
}  // namespace detail

struct EasyThread::State {
    State(Loop l, std::string n)
        : loop(std::move(l)), name(std::make_shared<logging::ThreadNameCell>(std::move(n))) {}

    void name_kernel_thread();

    std::atomic<bool> running{false};
    Loop loop;
    std::shared_ptr<logging::ThreadNameCell> name;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool launched = false;
    bool alive = false;
    bool finished = false;
    std::thread::id id{};
    std::optional<std::uint64_t> ident;
    std::optional<int> native_id;
};

EasyThread::EasyThread(Target target, std::optional<std::string> name)
    : EasyThread(Loop([target = std::move(target)](const std::atomic<bool>&) { target(); }),
                 std::move(name)) {}

EasyThread::EasyThread(Loop loop, std::optional<std::string> name)
    : state_(std::make_shared<State>(
          std::move(loop), name ? std::move(*name) : fmt::format("Thread-{}", ++g_thread_counter))),
      is_running(state_->running) {}

EasyThread::~EasyThread() {
    is_running = false;
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The last owner let go from within the thread: the body goes on
        // with the state it shares, and knows that the object is gone.
        t_current = nullptr;
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::string EasyThread::name() const {
    return state_->name->get();
}

void EasyThread::set_name(std::string name) {
    state_->name->set(std::move(name));
}

std::optional<std::uint64_t> EasyThread::ident() const {
    std::lock_guard lk(state_->mutex);
    return state_->ident;
}

std::optional<int> EasyThread::native_id() const {
    std::lock_guard lk(state_->mutex);
    return state_->native_id;
}

bool EasyThread::is_alive() const {
    std::lock_guard lk(state_->mutex);
    return state_->alive;
}

bool EasyThread::operator==(std::thread::id id) const {
    std::lock_guard lk(state_->mutex);
    return state_->launched && state_->id == id;
}

EasyThread* EasyThread::current() {
    return t_current;
}

void EasyThread::start() {
    is_running = true;
    State& st = *state_;
    std::unique_lock lk(st.mutex);
    if (st.started)
        throw RuntimeError(
            fmt::format("cannot start the thread '{}': it was started before", name()));
    st.started = true;
    try {
        thread_ = std::thread([state = state_, self = this] { body(*state, self); });
    } catch (const std::system_error& e) {
        throw RuntimeError(fmt::format("cannot start the thread '{}': {}", name(), e.what()));
    }
    st.cv.wait(lk, [&st] { return st.launched; });
}

void EasyThread::stop(bool join) {
    is_running = false;
    if (join) this->join();
}

void EasyThread::join(std::optional<double> timeout) {
    State& st = *state_;
    std::unique_lock lk(st.mutex);
    if (st.alive) {
        if (st.id == std::this_thread::get_id())
            throw RuntimeError(fmt::format(
                "cannot join the thread '{}' from itself: it would wait for its own end", name()));
        const auto done = [&st] { return st.finished; };
        if (!timeout || *timeout > 1e9) {
            st.cv.wait(lk, done);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + wait_duration(*timeout);
            st.cv.wait_until(lk, deadline, done);
        }
    }
    // Once finished, the OS thread only has its return left: reap it.
    if (st.finished && thread_.joinable()) thread_.join();
}

void EasyThread::State::name_kernel_thread() {
    const std::string full = name->get();
    std::optional<int> tid;
    {
        std::lock_guard lk(mutex);
        tid = native_id;
    }
    const std::string path = fmt::format("{}/{}/comm", task_dir(), *tid);
    const std::string shown = full.substr(0, kKernelNameBytes);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (::write(fd, shown.data(), shown.size()) < 0) err = errno;
        ::close(fd);
    }
    if (err != 0) {
        toolkit_logger().warning("Could not set the kernel name of thread {}: {}", full,
                                 OSError(err, path).message());
    }
}

// `self` is the object only while t_current still points to it: its
// destructor, run on this thread, clears t_current.
void EasyThread::body(State& st, EasyThread* self) {
    t_current = self;
    logging::set_current_thread_name_cell(st.name);
    {
        std::lock_guard lk(st.mutex);
        st.id = std::this_thread::get_id();
        st.ident = static_cast<std::uint64_t>(::pthread_self());
        st.native_id = static_cast<int>(::syscall(SYS_gettid));
    }
    // Named before start() returns, so that the kernel name is the one the
    // thread had when it was started, whatever happens next.
    st.name_kernel_thread();
    {
        std::lock_guard lk(st.mutex);
        st.alive = true;
        st.launched = true;
    }
    st.cv.notify_all();

    try {
        st.loop(st.running);
    } catch (const Interrupted&) {
        report_uncaught(st.name->get(), std::current_exception());
    } catch (const ExitRequest&) {
        // an exit request ends the thread quietly
    } catch (...) {
        const auto ep = std::current_exception();
        toolkit_logger().exception("Caught exception in thread", ep);
        try {
            // A thread whose object is gone has no object to report.
            if (const auto hook = g_crash_hook.load(); hook && t_current) hook(*t_current);
        } catch (...) {
            report_uncaught(st.name->get(), std::current_exception());
        }
        report_uncaught(st.name->get(), ep);
    }

    {
        std::lock_guard lk(st.mutex);
        st.alive = false;
        st.finished = true;
    }
    st.cv.notify_all();
    logging::set_current_thread_name_cell(nullptr);
    t_current = nullptr;
}

struct PeriodicThread::Calls {
    Calls(double d, NamedFunction<void()> f) : dt(d), func(std::move(f)) {}

    // The loop the thread runs.
    void run(const std::atomic<bool>& running) {
        while (running) {
            interrupt.clear();
            // A stop between the test above and the clear has lowered the
            // flag before setting the event we just cleared: without this
            // second look it would be lost, costing one more call and a
            // whole pause.
            if (!running) break;
            func();
            executed.set();
            interrupt.wait(dt);
        }
    }

    double dt;
    NamedFunction<void()> func;
    EventFlag interrupt;
    EventFlag executed;
};

PeriodicThread::PeriodicThread(double dt, NamedFunction<void()> func,
                               std::function<void()> stop_func, std::optional<std::string> name)
    : PeriodicThread(std::make_shared<Calls>(dt, std::move(func)), std::move(stop_func),
                     std::move(name)) {}

PeriodicThread::PeriodicThread(std::shared_ptr<Calls> calls, std::function<void()> stop_func,
                               std::optional<std::string> name)
    : EasyThread(Loop([calls](const std::atomic<bool>& running) { calls->run(running); }),
                 name ? std::move(name) : default_name(calls->func, calls->dt)),
      calls_(std::move(calls)),
      stop_func_(std::move(stop_func)) {}

PeriodicThread::~PeriodicThread() {
    // Cut the pause short: EasyThread's destructor then waits for the loop.
    is_running = false;
    calls_->interrupt.set();
}

std::string PeriodicThread::default_name(const NamedFunction<void()>& func, double dt) {
    std::string n = func.name();
    if (n.empty() && func.wrapped()) n = func.wrapped()->name;
    if (n.empty())
        throw AttributeError(
            "a periodic thread given no name is named after its function, and this function "
            "has no name");
    return fmt::format("{}-{:.3f}", n, dt);
}

double PeriodicThread::dt() const {
    return calls_->dt;
}

EventFlag& PeriodicThread::executed_event() {
    return calls_->executed;
}

void PeriodicThread::stop(bool join) {
    is_running = false;
    calls_->interrupt.set();
    if (stop_func_) stop_func_();
    EasyThread::stop(join);
}

void PeriodicThread::reset_timer() {
    calls_->interrupt.set();
}

}  // namespace nerio::utils

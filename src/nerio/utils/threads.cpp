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

EasyThread::EasyThread(Target target, std::optional<std::string> name)
    : target_(std::move(target)),
      name_(std::make_shared<logging::ThreadNameCell>(
          name ? std::move(*name) : fmt::format("Thread-{}", ++g_thread_counter))) {}

EasyThread::~EasyThread() {
    is_running = false;
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last owner let go from within the thread
    } else {
        thread_.join();
    }
}

std::string EasyThread::name() const {
    return name_->get();
}

void EasyThread::set_name(std::string name) {
    name_->set(std::move(name));
}

std::optional<std::uint64_t> EasyThread::ident() const {
    std::lock_guard lk(mutex_);
    return ident_;
}

std::optional<int> EasyThread::native_id() const {
    std::lock_guard lk(mutex_);
    return native_id_;
}

bool EasyThread::is_alive() const {
    std::lock_guard lk(mutex_);
    return alive_;
}

bool EasyThread::operator==(std::thread::id id) const {
    std::lock_guard lk(mutex_);
    return launched_ && id_ == id;
}

EasyThread* EasyThread::current() {
    return t_current;
}

void EasyThread::start() {
    is_running = true;
    std::unique_lock lk(mutex_);
    if (started_)
        throw RuntimeError(
            fmt::format("cannot start the thread '{}': it was started before", name()));
    started_ = true;
    try {
        thread_ = std::thread([this] { body(); });
    } catch (const std::system_error& e) {
        throw RuntimeError(fmt::format("cannot start the thread '{}': {}", name(), e.what()));
    }
    cv_.wait(lk, [this] { return launched_; });
}

void EasyThread::stop(bool join) {
    is_running = false;
    if (join) this->join();
}

void EasyThread::join(std::optional<double> timeout) {
    std::unique_lock lk(mutex_);
    if (alive_) {
        if (id_ == std::this_thread::get_id())
            throw RuntimeError(fmt::format(
                "cannot join the thread '{}' from itself: it would wait for its own end", name()));
        const auto done = [this] { return finished_; };
        if (!timeout || *timeout > 1e9) {
            cv_.wait(lk, done);
        } else {
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, *timeout)));
            cv_.wait_until(lk, deadline, done);
        }
    }
    // Once finished, the OS thread only has its return left: reap it.
    if (finished_ && thread_.joinable()) thread_.join();
}

void EasyThread::name_kernel_thread() {
    const std::string full = name();
    const std::string path = fmt::format("{}/{}/comm", task_dir(), *native_id());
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

void EasyThread::body() {
    t_current = this;
    logging::set_current_thread_name_cell(name_);
    {
        std::lock_guard lk(mutex_);
        id_ = std::this_thread::get_id();
        ident_ = static_cast<std::uint64_t>(::pthread_self());
        native_id_ = static_cast<int>(::syscall(SYS_gettid));
    }
    // Named before start() returns, so that the kernel name is the one the
    // thread had when it was started, whatever happens next.
    name_kernel_thread();
    {
        std::lock_guard lk(mutex_);
        alive_ = true;
        launched_ = true;
    }
    cv_.notify_all();

    try {
        target_();
    } catch (const Interrupted&) {
        report_uncaught(name(), std::current_exception());
    } catch (const ExitRequest&) {
        // an exit request ends the thread quietly
    } catch (...) {
        const auto ep = std::current_exception();
        toolkit_logger().exception("Caught exception in thread", ep);
        try {
            if (const auto hook = g_crash_hook.load()) hook(*this);
        } catch (...) {
            report_uncaught(name(), std::current_exception());
        }
        report_uncaught(name(), ep);
    }

    {
        std::lock_guard lk(mutex_);
        alive_ = false;
        finished_ = true;
    }
    cv_.notify_all();
    logging::set_current_thread_name_cell(nullptr);
    t_current = nullptr;
}

PeriodicThread::PeriodicThread(double dt, NamedFunction<void()> func,
                               std::function<void()> stop_func, std::optional<std::string> name)
    : EasyThread([this] { run(); }, name ? std::move(name) : default_name(func, dt)),
      dt_(dt),
      func_(std::move(func)),
      stop_func_(std::move(stop_func)) {}

PeriodicThread::~PeriodicThread() {
    // End the loop before func and the events go.
    is_running = false;
    interrupt_.set();
    if (EasyThread::current() != this) EasyThread::join();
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

void PeriodicThread::stop(bool join) {
    is_running = false;
    interrupt_.set();
    if (stop_func_) stop_func_();
    EasyThread::stop(join);
}

void PeriodicThread::reset_timer() {
    interrupt_.set();
}

void PeriodicThread::run() {
    while (is_running) {
        interrupt_.clear();
        // A stop between the test above and the clear has lowered the flag
        // before setting the event we just cleared: without this second
        // look it would be lost, costing one more call and a whole pause.
        if (!is_running) break;
        func_();
        executed_.set();
        interrupt_.wait(dt_);
    }
}

}  // namespace nerio::utils

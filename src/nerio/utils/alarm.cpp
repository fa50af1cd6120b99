#include "nerio/utils/alarm.hpp"

#include <algorithm>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/scope.hpp"

namespace nerio::utils {

namespace {

logging::Logger& logger() {
    static logging::Logger& l = logging::get_logger("nerio.utils.toolkit");
    return l;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A delay as a steady-clock duration; beyond about thirty years it is as
// good as endless, and the clock's arithmetic would overflow.
std::chrono::steady_clock::duration delay(double seconds) {
    const double s = std::clamp(seconds, 0.0, 1e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

std::string text_of(const std::optional<AlarmThread::Alarm>& alarm) {
    return alarm ? alarm->text : "None";
}

}  // namespace

AlarmThread::AlarmThread(std::string name) : EasyThread([this] { run(); }, std::move(name)) {}

AlarmThread::~AlarmThread() {
    // The loop uses this object's members: end it (and any alarm it times)
    // before they go.
    if (is_alive() && EasyThread::current() != this) stop(true);
}

SelectorKey AlarmThread::register_on(Selector& selector, std::any data, std::uint32_t events) {
    return external_event_.register_on(selector, std::move(data), events);
}

std::optional<SelectorKey> AlarmThread::unregister_from(Selector& selector) {
    return external_event_.unregister_from(selector);
}

AlarmThread::Alarm AlarmThread::register_alarm(double timeout, Callback callback) {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [this] { return ready_; });
    cv_.wait(lk, [this] { return !cancel_requested_ || ended_; });
    // Accepted now, such an alarm would never fire.
    if (ended_ || !is_running) {
        throw RuntimeError("Cannot register alarm as alarm thread is not running");
    }
    if (pending_) throw Error("Can't register new alarm if previous one is still running");
    const std::uint64_t id = next_id_++;
    Alarm alarm{id, callback.name().empty() ? fmt::format("<callback #{}>", id) : callback.name()};
    logger().debug("Registering callback: {}, {}", static_cast<std::int64_t>(timeout), alarm.text);
    pending_ = Pending{alarm, std::move(callback), timeout, wall_now() + timeout,
                       Clock::now() + delay(timeout)};
    phase_ = Phase::registered;
    lk.unlock();
    cv_.notify_all();
    return alarm;
}

bool AlarmThread::cancel_locked(std::unique_lock<std::mutex>& lk, const Alarm& which) {
    if (!pending_ || !(pending_->alarm == which)) return false;
    // The alarm thread takes a registered alarm up at once, except while it
    // runs a callback; a cancel from that callback drops the alarm itself.
    if (EasyThread::current() != this) {
        cv_.wait(lk, [this] { return phase_ != Phase::registered || ended_; });
        if (!pending_ || !(pending_->alarm == which)) return false;  // it fired meanwhile
    }
    logger().debug("Cancelling alarm");
    if (phase_ == Phase::registered || ended_) {
        // Not being timed (or no thread left to time it): it will never fire.
        pending_.reset();
        phase_ = Phase::idle;
        lk.unlock();
        cv_.notify_all();
        lk.lock();
        return true;
    }
    cancel_requested_ = true;
    cv_.notify_all();
    // Returns once the thread has dropped the alarm.
    cv_.wait(lk, [this] { return !cancel_requested_ || ended_; });
    return true;
}

void AlarmThread::cancel_alarm(std::optional<Alarm> which) {
    std::unique_lock lk(mutex_);
    if (!which && pending_) which = pending_->alarm;
    if (which && cancel_locked(lk, *which)) return;
    throw Error(fmt::format("Cannot cancel alarm with callback {}, current alarm is {}",
                            text_of(which),
                            text_of(pending_ ? std::optional(pending_->alarm) : std::nullopt)));
}

bool AlarmThread::is_doing_alarm() const {
    std::lock_guard lk(mutex_);
    return phase_ == Phase::timing || pending_.has_value();
}

void AlarmThread::stop(bool join) {
    if (!is_alive()) {
        throw RuntimeError("Cannot stop alarm as alarm is not running (would lead to deadlock)");
    }
    {
        std::unique_lock lk(mutex_);
        // Lowered under the mutex: no registration is accepted from here on,
        // and the loop sees the flag at its next look.
        is_running = false;
        if (pending_) cancel_locked(lk, pending_->alarm);
    }
    cv_.notify_all();
    EasyThread::stop(join);
}

std::optional<double> AlarmThread::remaining_time() const {
    std::lock_guard lk(mutex_);
    if (!pending_) return std::nullopt;
    return std::chrono::duration<double>(pending_->trigger - Clock::now()).count();
}

std::optional<AlarmThread::Alarm> AlarmThread::callback() const {
    std::lock_guard lk(mutex_);
    if (!pending_) return std::nullopt;
    return pending_->alarm;
}

std::optional<double> AlarmThread::timeout() const {
    std::lock_guard lk(mutex_);
    if (!pending_) return std::nullopt;
    return pending_->timeout;
}

std::optional<double> AlarmThread::time_of_trigger() const {
    std::lock_guard lk(mutex_);
    if (!pending_) return std::nullopt;
    return pending_->wall_trigger;
}

void AlarmThread::run() {
    {
        std::lock_guard lk(mutex_);
        ready_ = true;
    }
    cv_.notify_all();
    logger().debug("Alarm thread is running");
    // However the loop is left (a stop, a failing callback), waiters learn.
    const ScopeExit ended{[this] {
        {
            std::lock_guard lk(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }};

    using namespace std::chrono_literals;
    while (is_running) {
        std::unique_lock lk(mutex_);
        cv_.wait_for(lk, 100ms, [this] { return phase_ == Phase::registered || !is_running; });
        if (phase_ != Phase::registered) continue;
        logger().debug("Received alarm request");
        phase_ = Phase::timing;
        cv_.notify_all();
        // Fired or cancelled is decided here, under the mutex, together with
        // the reset below: a cancel either ends this wait or finds no alarm.
        const auto deadline = Clock::now() + delay(pending_->timeout);
        const bool cancelled = cv_.wait_until(lk, deadline, [this] { return cancel_requested_; });
        logger().debug("Done with alarm");
        Callback callback = std::move(pending_->callback);
        pending_.reset();
        phase_ = Phase::idle;
        cancel_requested_ = false;
        lk.unlock();
        cv_.notify_all();
        if (!cancelled) {
            external_event_.set();
            logger().debug("Doing callback");
            callback();
        }
    }
}

CancellableSleep::CancellableSleep(double sleep_for, std::function<void()> done_func,
                                   std::optional<std::string> name)
    : EasyThread([this] { run(); }, std::move(name)),
      sleep_for_(sleep_for),
      done_func_(std::move(done_func)) {}

CancellableSleep::~CancellableSleep() {
    if (is_alive() && EasyThread::current() != this) stop(true);
}

void CancellableSleep::run() {
    const auto stop_at = std::chrono::steady_clock::now() + delay(sleep_for_);
    std::unique_lock lk(mutex_);
    // The flag is tested and the wake-up cleared under the mutex that stop
    // takes to lower the flag, so a stop is never lost between the two.
    while (is_running) {
        interrupted_ = false;
        if (cv_.wait_until(lk, stop_at, [this] { return interrupted_; })) continue;
        lk.unlock();
        if (done_func_) done_func_();
        return;
    }
}

void CancellableSleep::stop(bool join) {
    {
        std::lock_guard lk(mutex_);
        is_running = false;
        interrupted_ = true;
    }
    cv_.notify_all();
    EasyThread::stop(join);
}

}  // namespace nerio::utils

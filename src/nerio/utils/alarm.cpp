#include "nerio/utils/alarm.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/scope.hpp"
#include "nerio/utils/text.hpp"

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

std::string text_of(const std::optional<AlarmThread::Alarm>& alarm) {
    return alarm ? alarm->text : "None";
}

}  // namespace

struct AlarmThread::Alarms {
    using Clock = std::chrono::steady_clock;
    enum class Phase { idle, registered, timing };
    struct Pending {
        Alarm alarm;
        Callback callback;
        double timeout;
        double wall_trigger;
        Clock::time_point trigger;
    };

    void run(const std::atomic<bool>& running);

    SelectableEvent external_event;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;  // the loop has begun
    bool ended = false;  // the loop has been left (stopped or crashed)
    Phase phase = Phase::idle;
    bool cancel_requested = false;
    std::optional<Pending> pending;
    std::uint64_t next_id = 1;
};

AlarmThread::AlarmThread(std::string name)
    : AlarmThread(std::make_shared<Alarms>(), std::move(name)) {}

AlarmThread::AlarmThread(std::shared_ptr<Alarms> alarms, std::string name)
    : EasyThread(Loop([alarms](const std::atomic<bool>& running) { alarms->run(running); }),
                 std::move(name)),
      alarms_(std::move(alarms)) {}

AlarmThread::~AlarmThread() {
    // End the loop (and any alarm it times) at once; from the thread itself
    // (a callback let go of the last owner) the loop ends by itself, on its
    // own state.
    if (is_alive() && EasyThread::current() != this) stop(true);
}

SelectableEvent& AlarmThread::external_event() {
    return alarms_->external_event;
}

const SelectableEvent& AlarmThread::external_event() const {
    return alarms_->external_event;
}

SelectorKey AlarmThread::register_on(Selector& selector, std::any data, std::uint32_t events) {
    return external_event().register_on(selector, std::move(data), events);
}

std::optional<SelectorKey> AlarmThread::unregister_from(Selector& selector) {
    return external_event().unregister_from(selector);
}

AlarmThread::Alarm AlarmThread::register_alarm(double timeout, Callback callback) {
    Alarms& a = *alarms_;
    std::unique_lock lk(a.mutex);
    a.cv.wait(lk, [&a] { return a.ready; });
    a.cv.wait(lk, [&a] { return !a.cancel_requested || a.ended; });
    // Accepted now, such an alarm would never fire.
    if (a.ended || !is_running) {
        throw RuntimeError("Cannot register alarm as alarm thread is not running");
    }
    if (a.pending) throw Error("Can't register new alarm if previous one is still running");
    const std::uint64_t id = a.next_id++;
    Alarm alarm{id, callback.name().empty() ? fmt::format("<callback #{}>", id) : callback.name()};
    // The timeout as a whole number, its fraction cut off; a value that has
    // no such number (NaN, infinite, beyond 64 bits) as it is.
    const auto whole = text::nearest_int64(std::trunc(timeout));
    const std::string shown = whole ? std::to_string(*whole) : fmt::format("{}", timeout);
    logger().debug("Registering callback: {}, {}", shown, alarm.text);
    a.pending = Alarms::Pending{alarm, std::move(callback), timeout, wall_now() + timeout,
                                Alarms::Clock::now() + wait_duration(timeout)};
    a.phase = Alarms::Phase::registered;
    lk.unlock();
    a.cv.notify_all();
    return alarm;
}

bool AlarmThread::cancel_locked(std::unique_lock<std::mutex>& lk, const Alarm& which) {
    Alarms& a = *alarms_;
    using Phase = Alarms::Phase;
    if (!a.pending || !(a.pending->alarm == which)) return false;
    // The alarm thread takes a registered alarm up at once, except while it
    // runs a callback; a cancel from that callback drops the alarm itself.
    if (EasyThread::current() != this) {
        a.cv.wait(lk, [&a] { return a.phase != Phase::registered || a.ended; });
        if (!a.pending || !(a.pending->alarm == which)) return false;  // it fired meanwhile
    }
    logger().debug("Cancelling alarm");
    if (a.phase == Phase::registered || a.ended) {
        // Not being timed (or no thread left to time it): it will never fire.
        a.pending.reset();
        a.phase = Phase::idle;
        lk.unlock();
        a.cv.notify_all();
        lk.lock();
        return true;
    }
    a.cancel_requested = true;
    a.cv.notify_all();
    // Returns once the thread has dropped the alarm.
    a.cv.wait(lk, [&a] { return !a.cancel_requested || a.ended; });
    return true;
}

void AlarmThread::cancel_alarm(std::optional<Alarm> which) {
    Alarms& a = *alarms_;
    std::unique_lock lk(a.mutex);
    if (!which && a.pending) which = a.pending->alarm;
    if (which && cancel_locked(lk, *which)) return;
    throw Error(fmt::format("Cannot cancel alarm with callback {}, current alarm is {}",
                            text_of(which),
                            text_of(a.pending ? std::optional(a.pending->alarm) : std::nullopt)));
}

bool AlarmThread::is_doing_alarm() const {
    std::lock_guard lk(alarms_->mutex);
    return alarms_->phase == Alarms::Phase::timing || alarms_->pending.has_value();
}

void AlarmThread::stop(bool join) {
    if (!is_alive()) {
        throw RuntimeError("Cannot stop alarm as alarm is not running (would lead to deadlock)");
    }
    {
        std::unique_lock lk(alarms_->mutex);
        // Lowered under the mutex: no registration is accepted from here on,
        // and the loop sees the flag at its next look.
        is_running = false;
        if (alarms_->pending) cancel_locked(lk, alarms_->pending->alarm);
    }
    alarms_->cv.notify_all();
    EasyThread::stop(join);
}

std::optional<double> AlarmThread::remaining_time() const {
    std::lock_guard lk(alarms_->mutex);
    if (!alarms_->pending) return std::nullopt;
    return std::chrono::duration<double>(alarms_->pending->trigger - Alarms::Clock::now()).count();
}

std::optional<AlarmThread::Alarm> AlarmThread::callback() const {
    std::lock_guard lk(alarms_->mutex);
    if (!alarms_->pending) return std::nullopt;
    return alarms_->pending->alarm;
}

std::optional<double> AlarmThread::timeout() const {
    std::lock_guard lk(alarms_->mutex);
    if (!alarms_->pending) return std::nullopt;
    return alarms_->pending->timeout;
}

std::optional<double> AlarmThread::time_of_trigger() const {
    std::lock_guard lk(alarms_->mutex);
    if (!alarms_->pending) return std::nullopt;
    return alarms_->pending->wall_trigger;
}

void AlarmThread::Alarms::run(const std::atomic<bool>& running) {
    {
        std::lock_guard lk(mutex);
        ready = true;
    }
    cv.notify_all();
    logger().debug("Alarm thread is running");
    // However the loop is left (a stop, a failing callback), waiters learn.
    const ScopeExit left{[this] {
        {
            std::lock_guard lk(mutex);
            ended = true;
        }
        cv.notify_all();
    }};

    using namespace std::chrono_literals;
    while (running) {
        std::unique_lock lk(mutex);
        cv.wait_for(lk, 100ms, [&] { return phase == Phase::registered || !running; });
        if (phase != Phase::registered) continue;
        logger().debug("Received alarm request");
        phase = Phase::timing;
        cv.notify_all();
        // Fired or cancelled is decided here, under the mutex, together with
        // the reset below: a cancel either ends this wait or finds no alarm.
        const auto deadline = Clock::now() + wait_duration(pending->timeout);
        const bool cancelled = cv.wait_until(lk, deadline, [this] { return cancel_requested; });
        logger().debug("Done with alarm");
        Callback callback = std::move(pending->callback);
        pending.reset();
        phase = Phase::idle;
        cancel_requested = false;
        lk.unlock();
        cv.notify_all();
        if (!cancelled) {
            external_event.set();
            logger().debug("Doing callback");
            callback();
        }
    }
}

struct CancellableSleep::Sleep {
    Sleep(double s, std::function<void()> f) : sleep_for(s), done_func(std::move(f)) {}

    void run(const std::atomic<bool>& running) {
        const auto stop_at = std::chrono::steady_clock::now() + wait_duration(sleep_for);
        std::unique_lock lk(mutex);
        // The flag is tested and the wake-up cleared under the mutex that
        // stop takes to lower the flag, so a stop is never lost between the
        // two.
        while (running) {
            interrupted = false;
            if (cv.wait_until(lk, stop_at, [this] { return interrupted; })) continue;
            lk.unlock();
            if (done_func) done_func();
            return;
        }
    }

    double sleep_for;
    std::function<void()> done_func;
    std::mutex mutex;
    std::condition_variable cv;
    bool interrupted = false;
};

CancellableSleep::CancellableSleep(double sleep_for, std::function<void()> done_func,
                                   std::optional<std::string> name)
    : CancellableSleep(std::make_shared<Sleep>(sleep_for, std::move(done_func)), std::move(name)) {}

CancellableSleep::CancellableSleep(std::shared_ptr<Sleep> sleep, std::optional<std::string> name)
    : EasyThread(Loop([sleep](const std::atomic<bool>& running) { sleep->run(running); }),
                 std::move(name)),
      sleep_(std::move(sleep)) {}

CancellableSleep::~CancellableSleep() {
    if (is_alive() && EasyThread::current() != this) stop(true);
}

void CancellableSleep::stop(bool join) {
    {
        std::lock_guard lk(sleep_->mutex);
        is_running = false;
        sleep_->interrupted = true;
    }
    sleep_->cv.notify_all();
    EasyThread::stop(join);
}

}  // namespace nerio::utils

/*
 * Keeps a table of watched descriptors under one mutex and waits on them with poll(2). A wait
 * copies the table, blocks with the mutex released, then matches the results against the table as
 * it stands by then, so other threads can register and unregister meanwhile, but a running wait
 * does not pick up their new descriptors. Objects are reduced to their descriptor number, which is
 * the table's key.
 */
#include "nerio/utils/selector.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>

#include "nerio/utils/durations.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"

namespace nerio::utils {

namespace {
using Clock = std::chrono::steady_clock;

KeyError missing(int fd) {
    return KeyError(std::to_string(fd) + " is not registered");
}
}  // namespace

// Runs before the table is touched, so a rejected call changes nothing. An empty mask is refused,
// as is one with a bit besides read and write.
void Selector::check(int fd, std::uint32_t events) {
    if (fd < 0) throw ValueError("Invalid file descriptor: " + std::to_string(fd));
    if (events == 0 || (events & ~(EVENT_READ | EVENT_WRITE)) != 0)
        throw ValueError("Invalid events: " + std::to_string(events));
}

SelectorKey Selector::add(SelectorKey key) {
    check(key.fd, key.events);
    std::lock_guard lk(mutex_);
    // A second registration of a descriptor fails and leaves the first entry intact.
    if (map_.count(key.fd)) throw KeyError(std::to_string(key.fd) + " is already registered");
    map_.emplace(key.fd, key);
    return key;
}

SelectorKey Selector::register_(int fd, std::uint32_t events, std::any data) {
    return add(SelectorKey{nullptr, fd, events, std::move(data)});
}

SelectorKey Selector::register_(SelectorRegistrationMixin& obj, std::uint32_t events,
                                std::any data) {
    // The descriptor is read once, here: if the object later reports another number, its entry
    // stays under the old one. The key holds a pointer, so the object must outlive its use.
    return add(SelectorKey{&obj, obj.fileno(), events, std::move(data)});
}

SelectorKey Selector::change(int fd, std::uint32_t events, std::any data) {
    check(fd, events);
    std::lock_guard lk(mutex_);
    auto it = map_.find(fd);
    if (it == map_.end()) throw missing(fd);
    // Only the events and data are replaced; the object pointer stays the one given at
    // registration.
    it->second.events = events;
    it->second.data = std::move(data);
    return it->second;
}

SelectorKey Selector::modify(int fd, std::uint32_t events, std::any data) {
    return change(fd, events, std::move(data));
}

SelectorKey Selector::modify(SelectorRegistrationMixin& obj, std::uint32_t events, std::any data) {
    return change(obj.fileno(), events, std::move(data));
}

SelectorKey Selector::unregister(int fd) {
    std::lock_guard lk(mutex_);
    auto it = map_.find(fd);
    if (it == map_.end()) throw missing(fd);
    SelectorKey key = std::move(it->second);
    map_.erase(it);
    return key;
}

SelectorKey Selector::unregister(SelectorRegistrationMixin& obj) {
    return unregister(obj.fileno());
}

std::optional<SelectorKey> Selector::get_key(int fd) const {
    std::lock_guard lk(mutex_);
    auto it = map_.find(fd);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool Selector::contains(int fd) const {
    std::lock_guard lk(mutex_);
    return map_.count(fd) != 0;
}

std::size_t Selector::size() const {
    std::lock_guard lk(mutex_);
    return map_.size();
}

std::vector<std::pair<SelectorKey, std::uint32_t>> Selector::select(std::optional<double> timeout) {
    std::vector<pollfd> pfds;
    {
        std::lock_guard lk(mutex_);
        pfds.reserve(map_.size() + 1);
        for (const auto& [fd, key] : map_) {
            short ev = 0;
            if (key.events & EVENT_READ) ev |= POLLIN;
            if (key.events & EVENT_WRITE) ev |= POLLOUT;
            pfds.push_back({fd, ev, 0});
        }
    }
    // The interrupt descriptor is appended after the first n entries, so the result loop never
    // reports it.
    const std::size_t n = pfds.size();
    const int ipipe = signals::on_main_thread() ? signals::interrupt_fd() : -1;
    if (ipipe >= 0) pfds.push_back({ipipe, POLLIN, 0});

    std::optional<Clock::time_point> deadline;
    if (timeout && *timeout < 1e9) {
        // A fixed end time keeps retries after a signal from stretching the wait.
        deadline = Clock::now() + wait_duration<Clock::duration>(*timeout);
    }
    for (;;) {
        if (ipipe >= 0) signals::check_interrupt();
        int ms = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            ms = left <= Clock::duration::zero()
                     ? 0
                     : static_cast<int>(
                           std::ceil(std::chrono::duration<double, std::milli>(left).count()));
        }
        int rc = ::poll(pfds.data(), pfds.size(), ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "poll");
        }
        if (ipipe >= 0) signals::check_interrupt();
        // ms is 0 only once the deadline has passed, because a remainder is rounded up: 0.4 ms
        // left polls for 1 ms instead of ending early.
        if (rc > 0 || ms == 0) break;
        if (deadline && Clock::now() >= *deadline) break;
    }

    std::vector<std::pair<SelectorKey, std::uint32_t>> ready;
    std::lock_guard lk(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
        const short re = pfds[i].revents;
        if (re == 0) continue;
        auto it = map_.find(pfds[i].fd);
        // Such skips can leave the result empty before the time-out is over.
        if (it == map_.end()) continue;  // unregistered meanwhile
        std::uint32_t found = 0;
        // Hang-ups and errors count as both readable and writable, so the caller's next operation
        // meets them. The mask below trims this: POLLHUP on a read-only registration yields just
        // EVENT_READ.
        if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) found |= EVENT_READ;
        if (re & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) found |= EVENT_WRITE;
        found &= it->second.events;
        if (found) ready.emplace_back(it->second, found);
    }
    return ready;
}

int SelectorRegistrationMixin::fileno() const {
    throw NotImplementedError();
}

SelectorKey SelectorRegistrationMixin::register_on(Selector& selector, std::any data,
                                                   std::uint32_t events) {
    // Registering again updates the entry instead of raising KeyError.
    if (selector.contains(fileno())) return selector.modify(*this, events, std::move(data));
    return selector.register_(*this, events, std::move(data));
}

std::optional<SelectorKey> SelectorRegistrationMixin::unregister_from(Selector& selector) {
    // A negative descriptor is never in the table, so it also ends here without an error.
    if (!selector.contains(fileno())) return std::nullopt;
    return selector.unregister(*this);
}

}  // namespace nerio::utils

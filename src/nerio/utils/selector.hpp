// A readiness selector over poll(2), and the registration of objects that
// name a descriptor.
//
// The selector keeps one registration per descriptor (the object or bare
// descriptor, the event mask and a datum handed back with every readiness
// report). register_/modify/unregister change the map; select waits. On the
// main thread a wait also watches the Ctrl-C pipe and ends with Interrupted,
// like every other blocking wait there. The map is guarded, so one thread
// may register while another selects; a change reaches a wait in progress
// at its next call.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nerio::utils {

inline constexpr std::uint32_t EVENT_READ = 1u << 0;
inline constexpr std::uint32_t EVENT_WRITE = 1u << 1;

class SelectorRegistrationMixin;

struct SelectorKey {
    SelectorRegistrationMixin* fileobj = nullptr;  // null for a bare descriptor
    int fd = -1;
    std::uint32_t events = 0;
    std::any data;
};

class Selector {
  public:
    Selector() = default;
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;

    // Registers a descriptor (or an object by its descriptor) for `events`.
    // ValueError for a negative descriptor or an empty/unknown event mask;
    // KeyError when the descriptor is already registered.
    SelectorKey register_(int fd, std::uint32_t events, std::any data = {});
    SelectorKey register_(SelectorRegistrationMixin& obj, std::uint32_t events, std::any data = {});
    // Changes the events and data of a registration; KeyError when absent.
    SelectorKey modify(int fd, std::uint32_t events, std::any data = {});
    SelectorKey modify(SelectorRegistrationMixin& obj, std::uint32_t events, std::any data = {});
    // Removes a registration and returns its key; KeyError when absent.
    SelectorKey unregister(int fd);
    SelectorKey unregister(SelectorRegistrationMixin& obj);

    std::optional<SelectorKey> get_key(int fd) const;
    bool contains(int fd) const;
    std::size_t size() const;

    // Waits until a registered descriptor is ready, at most `timeout`
    // seconds (none: without limit; 0 or less: only looks), and returns the
    // ready registrations with the events found, in registration order of
    // the descriptors. A hang-up or error counts as both read and write
    // readiness (as far as registered). The deadline runs on the steady
    // clock; a signal does not cut it short.
    std::vector<std::pair<SelectorKey, std::uint32_t>> select(std::optional<double> timeout = {});

  private:
    static void check(int fd, std::uint32_t events);
    SelectorKey add(SelectorKey key);
    SelectorKey change(int fd, std::uint32_t events, std::any data);

    mutable std::mutex mutex_;
    std::map<int, SelectorKey> map_;
};

// An object that a readiness selector can watch through its descriptor.
class SelectorRegistrationMixin {
  public:
    virtual ~SelectorRegistrationMixin() = default;

    // The descriptor to watch. The base version throws NotImplementedError.
    virtual int fileno() const = 0;

    // Registers this object on `selector`, or changes its registration to
    // `events` and `data` when it is registered already. Errors of the
    // selector pass unchanged.
    SelectorKey register_on(Selector& selector, std::any data = {},
                            std::uint32_t events = EVENT_READ);
    // Unregisters this object; none when it was not registered.
    std::optional<SelectorKey> unregister_from(Selector& selector);
};

}  // namespace nerio::utils

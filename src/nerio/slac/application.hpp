// What an association machine needs of the application that builds it: a
// channel to report data-link readiness on, a way to stop the application,
// and a cache to reset whenever the association starts over. The bus node of
// the association run implements it; tests use a recording double.
#pragma once

#include <optional>

#include "nerio/utils/errors.hpp"

namespace nerio::slac {

// Seconds both association machines pause at the end of their construction,
// so the modem settles before the first exchange.
inline constexpr double SLAC_SETTLETIME = 1.0;

class DataLinkChannel {
  public:
    virtual ~DataLinkChannel() = default;
    // true: the data link is up; false: a step of the association failed;
    // none: the run was aborted. The machines ignore what it does.
    virtual void do_dlink_ready(std::optional<bool> ready) = 0;
};

class Application {
  public:
    virtual ~Application() = default;
    // The application's readiness channel; none when it has none, which no
    // machine can be built for.
    virtual DataLinkChannel* channel() = 0;
    // Ends the application's run (the machine's Stop state).
    virtual void stop() = 0;
    // Forgets what the application cached about the current association.
    virtual void reset_cache() = 0;
};

// The application's readiness channel; AttributeError when it has none.
inline DataLinkChannel& channel_of(Application& application) {
    DataLinkChannel* channel = application.channel();
    if (!channel) throw AttributeError("the application has no readiness channel");
    return *channel;
}

}  // namespace nerio::slac

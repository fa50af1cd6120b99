#include "nerio/nbx/zmq/context.hpp"

#include <mutex>

namespace nerio::nbx::zmq {

namespace {

struct Slot {
    std::mutex mutex;
    ContextPtr context;
};

// Deliberately leaked: a static destructor must not terminate a context
// whose sockets other code may still hold.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

}  // namespace

ContextPtr shared_context() {
    Slot& s = slot();
    std::lock_guard lk(s.mutex);
    if (!s.context) s.context = std::make_shared<::zmq::context_t>(1);
    return s.context;
}

void terminate_shared_context() {
    ContextPtr ctx;
    {
        Slot& s = slot();
        std::lock_guard lk(s.mutex);
        ctx.swap(s.context);
    }
    if (ctx) ctx->shutdown();
    // `ctx` goes here; when it was the last holder the context terminates
    // now, which cannot wait: no socket of it is left open.
}

bool has_shared_context() {
    Slot& s = slot();
    std::lock_guard lk(s.mutex);
    return static_cast<bool>(s.context);
}

}  // namespace nerio::nbx::zmq

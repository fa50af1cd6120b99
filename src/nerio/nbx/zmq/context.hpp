// The process-wide ZeroMQ context shared by every endpoint built without a
// context of its own (and by the bus repeater, so that in-process addresses
// reach those endpoints).
//
// Ownership: every owner of a socket holds the context it was made from and
// closes its sockets before letting the context go. The context is
// terminated (zmq_ctx_term) when its last holder lets go, which therefore
// never waits on an open socket. The shared slot itself is never destroyed
// (not even by static destruction): a context left in it at process exit
// is simply not terminated.
#pragma once

#include <memory>

#include <zmq.hpp>

namespace nerio::nbx::zmq {

using ContextPtr = std::shared_ptr<::zmq::context_t>;

// The shared context, created on first use with one I/O thread; after
// terminate_shared_context() the next use creates a new one.
ContextPtr shared_context();

// Shuts the shared context down and forgets it: every blocking or polling
// use of one of its sockets, on any thread, ends with ETERM, so that each
// owner thread closes its own sockets (a running repeater ends quietly).
// The context terminates once the last of its holders has let it go. The
// next shared_context() creates a new one. Nothing when there is none.
void terminate_shared_context();

// Whether a shared context exists now (tests).
bool has_shared_context();

}  // namespace nerio::nbx::zmq

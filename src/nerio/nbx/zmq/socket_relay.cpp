/*
 * Passes sends between threads through a queue of jobs, each with its own lock and condition on
 * which the sender sleeps. mutex_ guards the state flags and the queue, send_mutex_ the socket
 * during a send, and a job's mutex its outcome. The event tells the reader that jobs wait; the
 * reader must answer it with run_pending, or senders stay blocked.
 */
#include "nerio/nbx/zmq/socket_relay.hpp"

#include <cerrno>
#include <condition_variable>
#include <optional>

#include "nerio/utils/errors.hpp"

namespace nerio::nbx::zmq::detail {

// Shared by the queue side and the sender, so its mutex and condition outlive whichever side
// finishes first. queued and error are valid only once done is true.
struct SocketRelay::Job {
    std::vector<std::string> frames;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool queued = false;
    std::exception_ptr error;
};

bool SocketRelay::send_now(const std::vector<std::string>& frames) {
    std::lock_guard lk(send_mutex_);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto flags = ::zmq::send_flags::dontwait;
        // Every part but the last is marked as having more to follow: of three frames, the first
        // two carry sndmore and the third ends the message.
        if (i + 1 < frames.size()) flags = flags | ::zmq::send_flags::sndmore;
        auto r = socket_.send(::zmq::const_buffer(frames[i].data(), frames[i].size()), flags);
        // ZeroMQ takes the parts of a message that it accepted the first
        // part of: only the first part can be refused.
        if (!r) return false;
    }
    return true;
}

// While attached, this must not be called on the reader thread: it would wait for a job that only
// that thread runs.
bool SocketRelay::try_send(std::vector<std::string> frames) {
    std::shared_ptr<Job> job;
    {
        std::unique_lock lk(mutex_);
        if (closed_) throw OSError(ENOTSOCK, "the endpoint is closed");
        if (!attached_) {
            lk.unlock();
            // Not polled by anyone: the caller's thread may use the socket.
            return send_now(frames);
        }
        job = std::make_shared<Job>();
        job->frames = std::move(frames);
        jobs_.push_back(job);
    }
    wake_.set();
    std::unique_lock jl(job->mutex);
    // The predicate covers a job finished before the wait begins, whose notification has already
    // passed.
    job->cv.wait(jl, [&] { return job->done; });
    if (job->error) std::rethrow_exception(job->error);
    return job->queued;
}

bool SocketRelay::attached() const {
    std::lock_guard lk(mutex_);
    return attached_;
}

void SocketRelay::attach() {
    std::lock_guard lk(mutex_);
    attached_ = true;
}

void SocketRelay::detach() {
    run_pending();
    // mutex_ is held until the queue is empty, so a new send either got its job in before this
    // point or finds the relay detached and sends for itself.
    std::lock_guard lk(mutex_);
    attached_ = false;
    // A send queued between the last run and now would never be run.
    while (!jobs_.empty()) {
        auto job = jobs_.front();
        jobs_.pop_front();
        std::lock_guard jl(job->mutex);
        try {
            job->queued = send_now(job->frames);
        } catch (...) {
            job->error = std::current_exception();
        }
        job->done = true;
        job->cv.notify_all();
    }
}

void SocketRelay::run_pending() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard lk(mutex_);
            if (jobs_.empty()) {
                // Cleared under mutex_ with the queue seen empty. A sender sets the event after
                // adding its job, so a job added later raises it again and no wake-up is lost.
                wake_.clear();
                return;
            }
            job = jobs_.front();
            jobs_.pop_front();
        }
        std::lock_guard jl(job->mutex);
        try {
            job->queued = send_now(job->frames);
        } catch (...) {
            // A failure belongs to its own job and is rethrown in that sender's thread; the loop
            // goes on with the others.
            job->error = std::current_exception();
        }
        job->done = true;
        job->cv.notify_all();
    }
}

void SocketRelay::mark_closed() {
    std::lock_guard lk(mutex_);
    closed_ = true;
}

}  // namespace nerio::nbx::zmq::detail

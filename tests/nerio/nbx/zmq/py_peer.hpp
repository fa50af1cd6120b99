// Runs the independent Python ZeroMQ peer (peer.py, Debian's python3-zmq
// through /usr/bin/python3) and reads its JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

extern char** environ;

namespace nerio::nbx::zmq::testing {

inline std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}
inline std::string unhex(std::string_view h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return s;
}

// A free TCP port on the loopback address (bound and released by ZeroMQ).
// A loopback TCP port that is free now. Taken at random below the kernel's
// ephemeral range (32768 and up): a port handed out for a "*" bind is
// reused by the next "*" bind of a test running beside this one, before
// the caller binds it again.
inline int free_port() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(20000, 32000);
    ::zmq::context_t ctx(1);
    for (;;) {
        const int p = port(pick);
        ::zmq::socket_t s(ctx, ::zmq::socket_type::pair);
        s.set(::zmq::sockopt::linger, 0);
        try {
            s.bind("tcp://127.0.0.1:" + std::to_string(p));
            return p;
        } catch (const ::zmq::error_t&) {
        }
    }
}

class PyPeer {
  public:
    explicit PyPeer(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         ORVEXA_TESTS_DIR "/nerio/nbx/zmq/peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        fd_ = fds[0];
        if (rc != 0) throw std::runtime_error("spawn python3");
    }
    ~PyPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    PyPeer(const PyPeer&) = delete;
    PyPeer& operator=(const PyPeer&) = delete;

    // The next JSON line, or none when none comes within `timeout`.
    std::optional<nlohmann::json> next(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return nlohmann::json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[4096];
            const auto n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> next_frames(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto j = next(timeout);
        std::vector<std::string> out;
        if (!j || !j->contains("frames")) return out;
        for (auto& h : (*j)["frames"]) out.push_back(unhex(h.get<std::string>()));
        return out;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

}  // namespace nerio::nbx::zmq::testing

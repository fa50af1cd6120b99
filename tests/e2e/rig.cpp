/*
 * Runs programs as child processes with captured output, and builds network namespaces with veth
 * links on top of that for the end-to-end tests. The `ip` commands, the emulated modem and the
 * tool itself go through Process, whose wait calls also read the pipes, so a child with much
 * output can go on. NetnsTest moves the test's thread into a new namespace that later children
 * inherit, and TearDown moves it back. PowerLineRig adds two more namespaces, each kept alive by a
 * sleeping holder process. The frame helpers build, send and receive raw Ethernet frames.
 */
#include "e2e/rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvexa::test {
namespace {

using Clock = std::chrono::steady_clock;

// Unset, empty and "0" mean off. Other text means on, even "no".
bool flag_set(const char* name) {
    const char* e = std::getenv(name);
    return e && *e && std::string(e) != "0";
}

bool emulated() {
    // The board build's tests run under qemu-user, which sets this for us
    // through the test environment. The rig drives the tool as a separate
    // process on the host's namespaces: the host's own test binary runs it,
    // also against the board's build (ORVEXA_E2E_CLI).
    return flag_set("ORVEXA_EMULATED");
}

// Call it directly around the system call, because the message is taken from errno.
void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> rig_unavailable_reason() {
    if (emulated()) {
        return "the end-to-end suite runs as the host's test binary, which drives the board's "
               "build under qemu-user (ORVEXA_E2E_CLI); skipped under emulation";
    }
    if (::geteuid() != 0) return "the rig needs root (network namespaces and raw sockets)";
    return std::nullopt;
}

// The string is built at the first call and lives until the program ends, so the pointer stays
// valid and later changes to the variable have no effect. An empty variable counts as unset.
const char* cli_command() {
    static const std::string command = [] {
        const char* e = std::getenv("ORVEXA_E2E_CLI");
        return std::string(e && *e ? e : ORVEXA_CLI_BUILT_PATH);
    }();
    return command.c_str();
}

bool cli_emulated() {
    return flag_set("ORVEXA_E2E_CLI_EMULATED");
}

// Starts argv[0], looked up in PATH, with pipes on its three standard streams. The argument and
// environment arrays are made before the fork, which leaves the child little to do before exec.
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
                 std::optional<std::string> stdin_text) {
    int out[2], err[2], in[2];
    // dup2 clears the close-on-exec flag on the copies at 0, 1 and 2, so the program gets those
    // alone. Without the flag, children started later would inherit these ends too and could hold
    // a pipe open after this child has ended.
    must(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    must(::pipe2(err, O_CLOEXEC) == 0, "pipe");
    must(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Drops a variable that `extra_env` replaces. Otherwise its name would appear twice, and
        // which value wins would depend on the program.
        if (eq != std::string::npos && extra_env.count(kv.substr(0, eq))) continue;
        envs.push_back(kv);
    }
    for (auto& [k, v] : extra_env) envs.push_back(k + "=" + v);
    // These pointers lead into the strings of `argv` and `envs`, so neither vector may change from
    // here to the exec.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_ = ::fork();
    must(pid_ >= 0, "fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setpgid(0, 0);
        // A test may have blocked or ignored signals; the child starts clean.
        sigset_t none;
        // Both the signal mask and ignored signals would survive exec.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        // Reached only when exec fails. Standard error is the pipe by now, so the message ends up
        // in err(). 127 is the shell's status for a command not found, and _exit skips the exit
        // handlers copied from the test program.
        std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
        ::_exit(127);
    }
    // The child leads a process group of its own, set on both sides of the
    // fork so that it holds before either side goes on: everything it starts
    // (the members of a pipeline) can be killed with it.
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // The child's ends had to be closed here first, since a pipe reports its end only when no
    // write end is left open.
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Without a text the child reads end of file at once, because the write end is closed below in
    // either case.
    if (stdin_text) {
        size_t off = 0;
        while (off < stdin_text->size()) {
            ssize_t n = ::write(in[1], stdin_text->data() + off, stdin_text->size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    ::close(in[1]);
}

Process::~Process() {
    // Once `status_` is set the child has been reaped, and its number may already belong to
    // another process.
    if (pid_ > 0 && !status_) {
        // The whole group: a child that timed out may be a shell whose
        // pipeline would otherwise run on after the test.
        ::kill(-pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::send_signal(int sig) {
    // Goes to the child alone, while the destructor kills the whole group.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Waits up to `timeout_ms` for output and then reads at most once from each pipe. poll skips a
// descriptor of -1, so a pipe that has ended needs no special case.
void Process::pump(int timeout_ms) {
    pollfd pfds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(pfds, 2, timeout_ms);
    if (n <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP without data marks the end of a pipe. The read then gives 0, and the descriptor
        // becomes -1, which is how the waiting methods see that nothing more will come.
        if (pfds[i].fd < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
        } else {
            ::close(pfds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

// Checks for the exit without blocking and reads the pipes in between, because a child stuck on a
// full pipe would not end. An empty result means the time ran out: the child still runs and wait
// may be called again. After the end, further calls return the stored status.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!status_) {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128
            // + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Comes after waitpid, so that even a timeout of zero picks up a child that has already
        // ended.
        if (Clock::now() >= deadline) return std::nullopt;
        if (out_fd_ < 0 && err_fd_ < 0) {
            ::usleep(1000);
        } else {
            pump(5);
        }
    }
    // Drain what is left in the pipes.
    while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
    return status_;
}

bool Process::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Reading the pipes is the pause between checks: it ends as soon as the
    // child writes. Once both pipes have ended, nothing more can come.
    test::wait_until(
        [&] {
            if (done() || (out_fd_ < 0 && err_fd_ < 0)) return true;
            pump(10);
            return false;
        },
        timeout, std::chrono::milliseconds(0));
    // Asked once more, because the loop also stops when both pipes have ended, whether or not the
    // condition holds.
    return done();
}

// Searches all output since the start, so text that arrived before the call counts, and a second
// wait for the same text returns at once.
bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool Process::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return err_.find(text) != std::string::npos; }, timeout);
}

// With the reading end gone, the child's next write to its output raises SIGPIPE or fails with
// EPIPE. Setting -1 keeps pump and the destructor from using the number again.
void Process::close_stdout() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

bool Process::wait_until_output(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds timeout) {
    return wait_until([&] { return done(out_); }, timeout);
}

bool Process::wait_until_catching(int sig, const std::string& program,
                                  std::chrono::milliseconds timeout) {
    const std::string proc = "/proc/" + std::to_string(pid_);
    return wait_until(
        [&] {
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
            // Between fork and exec the child is still a copy of the test program with its
            // handlers, so the mask counts only once the expected program runs. `program` is a
            // bare file name.
            if (ec || exe.filename() != program) return false;
            std::ifstream status(proc + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigCgt:", 0) == 0) {
                    // The mask is in hex, with signal n at bit n - 1. In 4002, for example, bits 1
                    // and 14 are set, which are SIGINT (2) and SIGTERM (15).
                    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                    return ((caught >> (sig - 1)) & 1U) != 0;
                }
            }
            return false;
        },
        timeout);
}

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
              std::map<std::string, std::string> extra_env) {
    // Kept for the message, since `argv` is moved away in the next statement.
    std::string what = argv.empty() ? "" : argv[0];
    Process p(std::move(argv), std::move(extra_env));
    auto st = p.wait(timeout);
    if (!st) {
        ADD_FAILURE() << what << " did not end within " << timeout.count() << " ms\nstdout:\n"
                      << p.out() << "\nstderr:\n"
                      << p.err();
        // A child that has ended gives no negative status, so -1 is unmistakable. Leaving the
        // function destroys `p`, which kills the process group.
        return {-1, p.out(), p.err()};
    }
    return {*st, p.out(), p.err()};
}

// Collects the announced numbers in the order of the text. A number has to be one to three digits
// and fill the rest of its line: `Exiting with status 3` gives 3, while `Exiting with status 3
// now` is skipped. The length limit also keeps stoi within range.
std::vector<int> announced_exit_statuses(const std::string& text) {
    static const std::string kLine = "Exiting with status ";
    std::vector<int> statuses;
    for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
        const auto digits = at + kLine.size();
        const auto end = text.find('\n', digits);
        const std::string n = text.substr(digits, end == std::string::npos ? end : end - digits);
        if (!n.empty() && n.size() <= 3 && n.find_first_not_of("0123456789") == std::string::npos)
            statuses.push_back(std::stoi(n));
    }
    return statuses;
}

void NetnsTest::SetUp() {
    if (auto why = rig_unavailable_reason()) GTEST_SKIP() << *why;
    // A network namespace belongs to a thread, hence thread-self. The open descriptor is the way
    // back for TearDown.
    original_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_ns_, 0) << std::strerror(errno);
    // Moves the calling thread only. Children forked from it start in the new namespace, so run
    // and Process need not be told about it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    auto add = run({"ip", "link", "add", kToolIf, "type", "veth", "peer", "name", kModemIf});
    ASSERT_EQ(add.status, 0) << add.err;
    // A new namespace starts with its loopback down, and a veth pair carries frames only when both
    // ends are up.
    for (const char* ifn : {"lo", kToolIf, kModemIf}) {
        auto up = run({"ip", "link", "set", ifn, "up"});
        ASSERT_EQ(up.status, 0) << up.err;
    }
}

void NetnsTest::TearDown() {
    // Back to where the test started; the test's namespace goes away with
    // its last socket and process.
    if (original_ns_ >= 0) {
        if (::setns(original_ns_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns back: " << std::strerror(errno);
        }
        ::close(original_ns_);
        original_ns_ = -1;
    }
}

std::string NetnsTest::mac_of(const std::string& ifname) {
    // /sys shows the namespace of the process that mounted it, so ask ip.
    auto r = run({"ip", "-o", "link", "show", ifname});
    auto pos = r.out.find("link/ether ");
    if (pos == std::string::npos) return {};
    // The search text has 11 characters, and a MAC address has 17: six pairs of digits and five
    // colons.
    return r.out.substr(pos + 11, 17);
}

std::unique_ptr<Process> NetnsTest::start_modem(std::vector<std::string> args) {
    // `-u` turns off Python's output buffering. On a pipe, the line `ready` could otherwise stay
    // in the buffer while the wait below runs out.
    std::vector<std::string> argv = {"python3", "-u",
                                     std::string(ORVEXA_E2E_DIR) + "/modem/emulated_modem.py",
                                     "--ifname", kModemIf};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(std::move(argv));
    // A modem that does not get ready marks the test as failed but is still returned, so the
    // caller need not check for null.
    if (!p->wait_for_output("ready\n", std::chrono::seconds(10))) {
        ADD_FAILURE() << "emulated modem did not start\nstdout:\n"
                      << p->out() << "\nstderr:\n"
                      << p->err();
    }
    return p;
}

// Returns while the tool may still be starting. A test that sends it a signal should first wait
// for some output or for its handler.
std::unique_ptr<Process> NetnsTest::start_cli(std::vector<std::string> args) {
    args.insert(args.begin(), ORVEXA_CLI_PATH);
    return std::make_unique<Process>(std::move(args));
}

RunResult NetnsTest::cli(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {ORVEXA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv), timeout);
}

FrameSocket::FrameSocket(const std::string& ifname) {
    constexpr uint16_t kEthertype = 0x88E1;
    // Packet sockets take the protocol in network byte order, and this one receives frames of that
    // EtherType only.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEthertype));
    if (fd_ < 0) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEthertype);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        // close may change errno, so the reason bind failed is put back for whoever finds the
        // socket unusable.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        errno = err;
    }
}

FrameSocket::~FrameSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void FrameSocket::send(const std::vector<uint8_t>& frame) {
    // A failed assertion returns from this function only, so the calling test goes on unless it
    // checks for the failure.
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);
}

// An empty result stands for a timeout as well as for an error. The frame comes with its Ethernet
// header, so it begins with the destination address.
std::optional<std::vector<uint8_t>> FrameSocket::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Reads six hex parts separated by colons: "02:00:00:00:00:0a" gives 2, 0, 0, 0, 0, 10. Fewer
// parts, or a part without hex digits, throw std::invalid_argument.
MacBytes mac_bytes(const std::string& text) {
    MacBytes mac{};
    std::istringstream in(text);
    std::string part;
    for (auto& b : mac) {
        if (!std::getline(in, part, ':')) throw std::invalid_argument("not a MAC address: " + text);
        b = static_cast<uint8_t>(std::stoul(part, nullptr, 16));
    }
    return mac;
}

std::vector<uint8_t> management_frame(const MacBytes& dst, const MacBytes& src, uint16_t mmtype,
                                      const std::vector<uint8_t>& payload, std::size_t min_size) {
    std::vector<uint8_t> f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    // The addresses fill bytes 0 to 11, so the type lands at 15 and 16, low byte first: 0xA4FC
    // becomes FC A4. The payload starts at byte 19.
    f.insert(f.end(), {0x88, 0xE1, 0x01, static_cast<uint8_t>(mmtype & 0xFF),
                       static_cast<uint8_t>(mmtype >> 8), 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    // Pads short frames with zeros; longer ones keep their length.
    if (f.size() < min_size) f.resize(min_size, 0);
    return f;
}

void PowerLineRig::SetUp() {
    NetnsTest::SetUp();
    // A skip or fatal failure in the base class ends only its own SetUp, so it has to be checked
    // here before more is built.
    if (IsSkipped() || HasFatalFailure()) return;
    // The stream is a temporary that closes the file at the end of the statement, before any
    // program can read it.
    std::ofstream(config_) << "[slac]\nnmk = " << kChargerNmk << "\n";
    // Both hosts call their interface `eth1`, which works because each has its own namespace. The
    // far ends, `pevline` and `evseline`, stay in the test's namespace, where start_line connects
    // them.
    vehicle_ = std::make_unique<HostNamespace>();
    vehicle_->add_link("eth1", "pevline");
    charger_ = std::make_unique<HostNamespace>();
    charger_->add_link("eth1", "evseline");
}

void PowerLineRig::TearDown() {
    // Destroying the hosts kills and reaps their holder processes before the test leaves its own
    // namespace.
    vehicle_.reset();
    charger_.reset();
    NetnsTest::TearDown();
}

std::unique_ptr<Process> PowerLineRig::start_line(std::vector<std::string> opts) {
    std::vector<std::string> argv = {"python3",
                                     "-u",
                                     std::string(ORVEXA_E2E_DIR) + "/modem/emulated_modem.py",
                                     "--ifname",
                                     "pevline",
                                     "--mode",
                                     "powerline",
                                     "--pcap",
                                     pcap_,
                                     "--opt",
                                     "charger_if=evseline"};
    for (auto& o : opts) argv.insert(argv.end(), {"--opt", std::move(o)});
    auto p = std::make_unique<Process>(std::move(argv));
    EXPECT_TRUE(p->wait_for_output("ready\n", std::chrono::seconds(10))) << p->err();
    return p;
}

// A namespace lasts while a process is in it, so a sleeping child holds this one. unshare and the
// shell both replace themselves through exec, so the child's pid stays that of the process inside.
// `ready` is printed after the namespace was made, so it exists once the wait returns.
HostNamespace::HostNamespace()
    : holder_(std::make_unique<Process>(std::vector<std::string>{
          "unshare", "--net", "--", "sh", "-c", "echo ready; exec sleep infinity"})) {
    if (!holder_->wait_for_output("ready\n", std::chrono::seconds(10)))
        throw std::runtime_error("host namespace did not start: " + holder_->err());
    auto r = run(in({"ip", "link", "set", "lo", "up"}));
    if (r.status != 0) throw std::runtime_error("host namespace: " + r.err);
}

// Only builds the command line and runs nothing. The path goes through the holder's pid, so the
// result is usable while this object lives.
std::vector<std::string> HostNamespace::in(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"nsenter", fmt::format("--net=/proc/{}/ns/net", holder_->pid()),
                                    "--"};
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
}

void HostNamespace::add_link(const std::string& host_if, const std::string& line_if) {
    // Made in the test's namespace under a temporary name, then moved and
    // renamed, so several hosts may each have their own "eth1".
    const std::string tmp = line_if + "h";
    // The order matters: the pair must exist before one end is moved, and the rename comes before
    // that end goes up, because a kernel may refuse to rename an active interface.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", tmp, "type", "veth", "peer", "name", line_if},
        {"ip", "link", "set", tmp, "netns", std::to_string(holder_->pid())},
        in({"ip", "link", "set", tmp, "name", host_if}),
        in({"ip", "link", "set", host_if, "up"}),
        {"ip", "link", "set", line_if, "up"},
    };
    for (const auto& argv : steps) {
        auto r = run(argv);
        if (r.status != 0)
            throw std::runtime_error(fmt::format("{}: {}", fmt::join(argv, " "), r.err));
    }
}

// Runs inside the host's namespace, where the moved end is visible under its new name. The result
// is empty when no Ethernet address is shown.
std::string HostNamespace::mac_of(const std::string& ifname) const {
    auto r = run(in({"ip", "-o", "link", "show", ifname}));
    auto pos = r.out.find("link/ether ");
    if (pos == std::string::npos) return {};
    return r.out.substr(pos + 11, 17);
}

}  // namespace orvexa::test

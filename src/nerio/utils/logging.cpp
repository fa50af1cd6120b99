/*
 * Carries a log call from a named logger to its output. The logger checks its effective level,
 * builds one record with the time and thread name, and walks up its parents, passing the record to
 * the handlers found on the way. Each handler filters by its own level, then formats and writes
 * under its own mutex. Loggers come from a process-wide registry that links each one to its dotted
 * prefix, and this link drives both level inheritance and propagation.
 */
#include "nerio/utils/logging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::logging {

std::string level_name(int level) {
    switch (level) {
        case NOTSET:
            return "NOTSET";
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO";
        case WARNING:
            return "WARNING";
        case ERROR:
            return "ERROR";
        case CRITICAL:
            return "CRITICAL";
        default:
            return fmt::format("Level {}", level);
    }
}

namespace {
// Each thread has its own copy, so a thread that never sets a name also logs as "MainThread".
thread_local std::string t_thread_name = "MainThread";
thread_local std::shared_ptr<const ThreadNameCell> t_thread_name_cell;

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string current_thread_name() {
    // An installed cell wins over the plain name, which stays stored and shows again once the cell
    // is set to null.
    return t_thread_name_cell ? t_thread_name_cell->get() : t_thread_name;
}

void set_current_thread_name(std::string name) {
    t_thread_name = std::move(name);
}

void set_current_thread_name_cell(std::shared_ptr<const ThreadNameCell> cell) {
    t_thread_name_cell = std::move(cell);
}

std::string format_asctime(double created) {
    // Rounding down, not toward zero, keeps the fraction non-negative for times before the epoch:
    // -0.25 becomes second -1 and 750 milliseconds.
    const auto secs = static_cast<std::time_t>(std::floor(created));
    auto msecs = static_cast<int>((created - static_cast<double>(secs)) * 1000.0);
    // A tiny negative time such as -1e-20 floors to -1, and the difference rounds to 1.0. That
    // gives 1000, which would print four digits.
    if (msecs > 999) msecs = 999;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d}", buf, msecs);
}

Formatter brace_formatter(std::string format) {
    return [format = std::move(format)](const Record& r) {
        const double msecs = std::floor((r.created - std::floor(r.created)) * 1000.0);
        // The format is only checked here, at run time: an unknown field or a bad spec throws when
        // a record is formatted, not when the formatter is built.
        std::string line = fmt::format(fmt::runtime(format), fmt::arg("name", r.logger_name),
                                       fmt::arg("levelname", level_name(r.level)),
                                       fmt::arg("levelno", r.level), fmt::arg("message", r.message),
                                       fmt::arg("asctime", format_asctime(r.created)),
                                       fmt::arg("threadName", r.thread_name),
                                       fmt::arg("created", r.created), fmt::arg("msecs", msecs));
        if (!r.exc_text.empty()) {
            line += '\n';
            line += r.exc_text;
        }
        return line;
    };
}

std::string plain_format(const Record& r) {
    if (r.exc_text.empty()) return r.message;
    return r.message + "\n" + r.exc_text;
}

void Handler::set_formatter(Formatter f) {
    std::lock_guard lk(mutex_);
    formatter_ = std::move(f);
}

void Handler::handle(const Record& r) {
    if (r.level < level_) return;
    // Held through formatting and writing, so lines from several threads do not mix and emit may
    // change the handler's state. The mutex is not recursive: a formatter or emit must not log
    // back to this handler.
    std::lock_guard lk(mutex_);
    emit(formatter_ ? formatter_(r) : plain_format(r));
}

void StreamHandler::emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

FileHandler::FileHandler(std::string path) : path_(std::move(path)) {
    open();
}

FileHandler::~FileHandler() {
    close();
}

void FileHandler::open() {
    // Append mode keeps what the file already holds, and "e" closes the descriptor when the
    // process executes another program.
    file_ = std::fopen(path_.c_str(), "ae");
    if (!file_) {
        // Saved at once, since building the quoted path may change errno.
        const int err = errno;
        // Named as every report names a path: quoted, on one line.
        throw_os_error(err, text::quoted_shown(path_));
    }
}

void FileHandler::close() {
    if (file_) std::fclose(file_);
    // Null marks the file as closed, so a second close does nothing and emit drops its line.
    file_ = nullptr;
}

void FileHandler::emit(const std::string& line) {
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

WatchedFileHandler::WatchedFileHandler(std::string path) : FileHandler(std::move(path)) {
    remember_identity();
}

void WatchedFileHandler::remember_identity() {
    struct stat st {};
    // Asks the open descriptor, not the path: if the path is replaced just after opening, the next
    // emit still sees the difference.
    if (file_ && ::fstat(::fileno(file_), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

void WatchedFileHandler::emit(const std::string& line) {
    struct stat st {};
    const bool same =
        file_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (!same) {
        // A failed open leaves the file null, so the next record finds no match and comes back
        // here.
        close();
        try {
            open();
        } catch (const OSError&) {
            return;  // the record is lost; the next one tries again
        }
        remember_identity();
    }
    FileHandler::emit(line);
}

int Logger::effective_level() const {
    // NOTSET means "ask the parent": with "a.b" unset and "a" at 10, the result is 10. If the root
    // is unset too, the result is 0 and records of level 0 and up pass.
    for (const Logger* l = this; l; l = l->parent_) {
        int lv = l->level_.load();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
    std::lock_guard lk(mutex_);
    handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
    std::lock_guard lk(mutex_);
    // Removes every entry for this handler; one that was added twice would otherwise keep writing.
    std::erase(handlers_, h);
}

void Logger::clear_handlers() {
    std::lock_guard lk(mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lk(mutex_);
    // Returns a copy, so callers can loop without the lock, and the shared pointers keep a handler
    // alive even if it is removed meanwhile.
    return handlers_;
}

void Logger::log(int level, std::string message, std::string exc_text) {
    if (!is_enabled_for(level)) return;
    Record r{
        name_, level, std::move(message), wall_now(), current_thread_name(), std::move(exc_text)};
    bool found = false;
    // Only the starting logger's level is checked; ancestors' levels do not filter a record that
    // propagates to them. A logger with propagation off still runs its own handlers, then ends the
    // walk.
    for (Logger* l = this; l; l = l->propagate_ ? l->parent_ : nullptr) {
        for (auto& h : l->handlers()) {
            // Set even if the handler's own level then drops the record, so such a record does not
            // fall through to stderr.
            found = true;
            h->handle(r);
        }
    }
    if (!found && level >= WARNING) {
        static StreamHandler last_resort(stderr);
        last_resort.handle(r);
    }
}

std::string describe_exception(std::exception_ptr ep) {
    if (!ep) return "no error";
    try {
        // Rethrowing is how the stored exception's type is found. The clauses are tried in order,
        // so the specific Error must come before std::exception.
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        return describe_error(e);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    } catch (const Interrupted&) {
        return "interrupted (Ctrl-C)";
    } catch (const ExitRequest& e) {
        return fmt::format("exit request with status {}", e.status);
    } catch (...) {
        return "an error of unknown kind";
    }
}

void Logger::exception(std::string message, std::exception_ptr ep) {
    // Checked here as well as in log, so no description is built for a record that would be
    // dropped.
    if (!is_enabled_for(ERROR)) return;
    log(ERROR, std::move(message), describe_exception(ep));
}

Logger& get_logger(std::string_view name) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> registry;
    static Logger* root_logger = [] {
        auto* r = new Logger("root", nullptr);
        r->set_level(WARNING);
        return r;
    }();
    if (name.empty() || name == "root") return *root_logger;
    // One lock covers the search and the creation, so two threads asking for a new name get the
    // same logger.
    std::lock_guard lk(mu);
    if (auto it = registry.find(name); it != registry.end()) return *it->second;
    // Parent: the nearest existing-or-created dotted prefix.
    Logger* parent = root_logger;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string prefix(name.substr(0, dot));
        // A registered prefix already has its own ancestors registered, so it can serve as the
        // parent directly.
        if (auto it = registry.find(prefix); it != registry.end()) {
            parent = it->second.get();
        } else {
            // Create the ancestor chain so that levels set on it apply.
            Logger* p = root_logger;
            size_t pos = 0;
            // Each dot ends one ancestor. For "a.b.c" the loop makes "a" under the root, then
            // "a.b" under "a", and "a.b" becomes the parent.
            while ((pos = name.find('.', pos)) != std::string_view::npos) {
                std::string pre(name.substr(0, pos));
                auto& slot = registry[pre];
                if (!slot) slot.reset(new Logger(pre, p));
                p = slot.get();
                ++pos;
            }
            parent = p;
        }
    }
    auto& slot = registry[std::string(name)];
    slot.reset(new Logger(std::string(name), parent));
    return *slot;
}

}  // namespace nerio::logging

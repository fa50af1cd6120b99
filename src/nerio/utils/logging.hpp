// A small logging core: named loggers that propagate to a root, the standard
// level names, handlers with formatters.
//
// With no handler installed anywhere on a logger's chain, WARNING and above
// print as the plain message on stderr and the rest is dropped (what the
// command-line tool shows). The toolkit's logging set-up installs the full
// line format on the root logger.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... ("Level N" for others).
std::string level_name(int level);

struct Record {
    std::string logger_name;
    int level = INFO;
    std::string message;
    double created = 0;       // wall clock, seconds since the epoch
    std::string thread_name;  // the logging thread's name
    std::string exc_text;     // traceback-like text of a logged exception
};

// The current thread's name as log lines show it ("MainThread" on the main
// thread); managed threads set theirs when they start.
std::string current_thread_name();
void set_current_thread_name(std::string name);

// A thread name that its owner may change from another thread while the
// thread runs (a managed thread renamed after its start). A thread that
// installs a cell has its log lines follow the cell.
class ThreadNameCell {
  public:
    explicit ThreadNameCell(std::string name) : name_(std::move(name)) {}
    std::string get() const {
        std::lock_guard lk(mutex_);
        return name_;
    }
    void set(std::string name) {
        std::lock_guard lk(mutex_);
        name_ = std::move(name);
    }

  private:
    mutable std::mutex mutex_;
    std::string name_;
};
// Makes the calling thread's log lines read their thread name from `cell`
// (null: back to the name given with set_current_thread_name).
void set_current_thread_name_cell(std::shared_ptr<const ThreadNameCell> cell);

using Formatter = std::function<std::string(const Record&)>;

// Formats the message alone, plus the exception text on the following lines.
std::string plain_format(const Record& r);

class Handler {
  public:
    virtual ~Handler() = default;
    void handle(const Record& r);
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    void set_formatter(Formatter f);

  protected:
    virtual void emit(const std::string& line) = 0;

  private:
    std::atomic<int> level_{NOTSET};
    Formatter formatter_;
    std::mutex mutex_;
};

// The record's time as local date and time to the millisecond:
// "2026-12-17 00:25:03,042".
std::string format_asctime(double created);

// A formatter over a brace-style line format. Fields: {name}, {levelname},
// {levelno}, {message}, {asctime}, {threadName}, {created}, {msecs}, with
// fmt's format specs ("{levelname:<7}"). A logged exception's text follows
// on the next lines.
Formatter brace_formatter(std::string format);

// Writes each formatted record and a line end to a stdio stream.
class StreamHandler : public Handler {
  public:
    explicit StreamHandler(std::FILE* stream) : stream_(stream) {}
    std::FILE* stream() const { return stream_; }

  protected:
    void emit(const std::string& line) override;

  private:
    std::FILE* stream_;
};

// Appends each record to a file, opened (and created) when the handler is
// built; the operating system's error (FileNotFoundError, ...) otherwise.
class FileHandler : public Handler {
  public:
    explicit FileHandler(std::string path);
    ~FileHandler() override;
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;
    const std::string& path() const { return path_; }

  protected:
    void emit(const std::string& line) override;
    void open();
    void close();

    std::string path_;
    std::FILE* file_ = nullptr;
};

// A file handler that, before each record, checks that its path still
// names the file it has open (same device and inode). When the file was
// moved away or deleted (log rotation), it reopens the path, which creates
// a new file; earlier records stay in the moved file.
class WatchedFileHandler : public FileHandler {
  public:
    explicit WatchedFileHandler(std::string path);

  protected:
    void emit(const std::string& line) override;

  private:
    void remember_identity();
    unsigned long long dev_ = 0;
    unsigned long long ino_ = 0;
};

class Logger {
  public:
    const std::string& name() const { return name_; }
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    // The level that applies: own level, else the nearest ancestor's.
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }

    void add_handler(std::shared_ptr<Handler> h);
    void remove_handler(const std::shared_ptr<Handler>& h);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;
    void set_propagate(bool p) { propagate_ = p; }

    void log(int level, std::string message, std::string exc_text = {});

    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) {
        logf(DEBUG, f, std::forward<A>(a)...);
    }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) {
        logf(INFO, f, std::forward<A>(a)...);
    }
    template <class... A>
    void warning(fmt::format_string<A...> f, A&&... a) {
        logf(WARNING, f, std::forward<A>(a)...);
    }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) {
        logf(ERROR, f, std::forward<A>(a)...);
    }
    template <class... A>
    void critical(fmt::format_string<A...> f, A&&... a) {
        logf(CRITICAL, f, std::forward<A>(a)...);
    }

    // Logs `message` at ERROR with the text of the exception being handled
    // (or `ep`) on the following lines.
    void exception(std::string message, std::exception_ptr ep = std::current_exception());

  private:
    friend Logger& get_logger(std::string_view);
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

    template <class... A>
    void logf(int level, fmt::format_string<A...> f, A&&... a) {
        if (is_enabled_for(level)) log(level, fmt::format(f, std::forward<A>(a)...));
    }

    std::string name_;
    Logger* parent_;
    std::atomic<int> level_{NOTSET};
    std::atomic<bool> propagate_{true};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name ("" or "root": the root logger). Loggers
// live for the whole process.
Logger& get_logger(std::string_view name = {});
inline Logger& root() {
    return get_logger();
}

// The error's description ("invalid value: text", as describe_error gives
// it) for an ordinary error, "error: " and the what() text for another
// exception, "no error" for none.
std::string describe_exception(std::exception_ptr ep);

}  // namespace nerio::logging

#include "nerio/utils/logging.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include "nerio/utils/errors.hpp"

namespace nerio::logging {

std::string level_name(int level) {
    switch (level) {
        case NOTSET: return "NOTSET";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return fmt::format("Level {}", level);
    }
}

namespace {
thread_local std::string t_thread_name = "MainThread";

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) {
    t_thread_name = std::move(name);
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
    std::lock_guard lk(mutex_);
    emit(formatter_ ? formatter_(r) : plain_format(r));
}

void StreamHandler::emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

int Logger::effective_level() const {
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
    std::erase(handlers_, h);
}

void Logger::clear_handlers() {
    std::lock_guard lk(mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lk(mutex_);
    return handlers_;
}

void Logger::log(int level, std::string message, std::string exc_text) {
    if (!is_enabled_for(level)) return;
    Record r{name_, level, std::move(message), wall_now(), t_thread_name, std::move(exc_text)};
    bool found = false;
    for (Logger* l = this; l; l = l->propagate_ ? l->parent_ : nullptr) {
        for (auto& h : l->handlers()) {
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
    if (!ep) return "NoneType: None";
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        return e.message().empty() ? std::string(e.kind())
                                   : std::string(e.kind()) + ": " + e.message();
    } catch (const std::exception& e) {
        return std::string("Exception: ") + e.what();
    } catch (const Interrupted&) {
        return "KeyboardInterrupt";
    } catch (const ExitRequest& e) {
        return fmt::format("SystemExit: {}", e.status);
    } catch (...) {
        return "Exception: unknown";
    }
}

void Logger::exception(std::string message, std::exception_ptr ep) {
    if (!is_enabled_for(ERROR)) return;
    log(ERROR, std::move(message), "Traceback (most recent call last):\n" + describe_exception(ep));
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
    std::lock_guard lk(mu);
    if (auto it = registry.find(name); it != registry.end()) return *it->second;
    // Parent: the nearest existing-or-created dotted prefix.
    Logger* parent = root_logger;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string prefix(name.substr(0, dot));
        if (auto it = registry.find(prefix); it != registry.end()) {
            parent = it->second.get();
        } else {
            // Create the ancestor chain so that levels set on it apply.
            Logger* p = root_logger;
            size_t pos = 0;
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

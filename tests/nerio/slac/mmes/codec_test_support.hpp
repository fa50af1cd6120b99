// Helpers shared by the codec tests: hex frames and captured log lines.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nerio/slac/mmes/codec.hpp"
#include "nerio/utils/logging.hpp"

namespace nerio::slac::mmes {

// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) {
    switch (v.kind()) {
        case Value::Kind::integer:
            *os << v.integer().str();
            break;
        case Value::Kind::bytes:
            *os << "bytes[" << hexstring(v.bytes()) << "]";
            break;
        case Value::Kind::integers:
            *os << "ints[";
            for (const auto& i : v.integers()) *os << i.str() << ",";
            *os << "]";
            break;
    }
}

}  // namespace nerio::slac::mmes

namespace nerio::slac::mmes::testing {

// Bytes from hex digits; blanks, ':' and '|' are ignored.
inline Bytes hx(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// `count` copies of the hex text `unit`.
inline std::string rep(std::string_view unit, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += unit;
    return s;
}

// Collects the lines logged on one logger (and below it) while alive.
class LogCapture {
  public:
    explicit LogCapture(std::string_view logger, int level = logging::DEBUG)
        : logger_(logging::get_logger(logger)), old_level_(logger_.level()) {
        handler_ = std::make_shared<Collector>(lines_);
        logger_.add_handler(handler_);
        logger_.set_level(level);
        logger_.set_propagate(false);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
        logger_.set_propagate(true);
    }
    // "LEVEL:message" lines.
    const std::vector<std::string>& lines() const { return lines_; }
    bool contains(std::string_view line) const {
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    }

  private:
    class Collector : public logging::Handler {
      public:
        explicit Collector(std::vector<std::string>& out) : out_(out) {
            set_formatter([](const logging::Record& r) {
                return logging::level_name(r.level) + ":" + r.message;
            });
        }

      protected:
        void emit(const std::string& line) override { out_.push_back(line); }

      private:
        std::vector<std::string>& out_;
    };
    logging::Logger& logger_;
    int old_level_;
    std::vector<std::string> lines_;
    std::shared_ptr<Collector> handler_;
};

// Saves the registry and puts it back at the end of a test.
class RegistryGuard {
  public:
    RegistryGuard() : saved_(mme_types()) {}
    ~RegistryGuard() { mme_types() = saved_; }

  private:
    MessageRegistry saved_;
};

inline const MacAddress kSource{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const std::string kSourceHex = "020000000001";
inline const std::string kDestHex = "00B052000001";

// The 19 header bytes of a frame built from kSource to the local management
// address: the MMTYPE as 4 hex digits in wire order (little-endian).
inline std::string built_header(std::string_view mmtype_le) {
    return kDestHex + kSourceHex + "88E1" + "01" + std::string(mmtype_le) + "00" + "00";
}

}  // namespace nerio::slac::mmes::testing

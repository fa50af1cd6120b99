#include "nerio/slac/mmes/mstar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nerio/utils/literal.hpp"
#include "nerio/utils/logging.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes::mstar {
namespace {

// The kind of a value of the file, as reports name it: an integer beyond 64
// bits, kept with its digits, is a number.
const char* kind_of(const text::Json& value) {
    return text::big_integer_digits(value) ? "number" : value.type_name();
}

std::string rebooted_text(const Message& packet) {
    return "PLC firmware rebooted. Uptime: " + std::to_string(packet.uint("UPTIME")) + " s";
}

// No flush per block: every blocking wait flushes stdout before it sleeps,
// so output shows as soon as the tool waits, and a flood of messages is not
// slowed by one system call per block.
void print_text(std::FILE* out, const std::string& text) {
    utils::write_output(out, text);
    if (out != stdout) utils::flush_output(out);
}

// One request/confirmation exchange with the printing of get_version.
Message exchange(Link& link, const MessageClass& request, const MessageClass& confirm,
                 bool do_print, std::FILE* out) {
    const Message req = build_request(link, request);
    // Printed before sending, so it shows even when no answer ever comes.
    if (do_print) print_text(out, req.text() + "\n\n");
    Message cnf = request_confirmation(link, req, confirm);
    if (do_print) print_new_message(cnf, out);
    return cnf;
}

std::string strip_nul(std::string s) {
    const auto first = s.find_first_not_of('\0');
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of('\0');
    return s.substr(first, last - first + 1);
}

}  // namespace

Message build_request(const Link& link, const MessageClass& cls, std::vector<Value> fields) {
    std::vector<Value> payload;
    payload.reserve(fields.size() + 1);
    payload.emplace_back(MSTAR_OUI);
    for (Value& v : fields) payload.push_back(std::move(v));
    return cls.make(link.host(), link.local_peer, std::move(payload));
}

PLCFirmwareRebooted::PLCFirmwareRebooted(Message packet)
    : nerio::PLCFirmwareRebooted(rebooted_text(packet)), packet_(std::move(packet)) {}

// ---------------------------------------------------------------------------

void print_new_message(const std::optional<Message>& message, std::FILE* out,
                       const utils::Clock& clock) {
    std::string block = "New message at " + text::float_repr(clock.wall()) + "\n";
    block += message ? message->text() : std::string("None");
    block += "\n\n";
    print_text(out, block);
}

Message get_version(Link& link, bool do_print, std::FILE* out) {
    const Catalogue& vs = load();
    return exchange(link, vs.VS_GET_VERSION__REQ, vs.VS_GET_VERSION__CNF, do_print, out);
}

void get_status(Link& link, std::FILE* out) {
    const Catalogue& vs = load();
    const Message cnf = request_confirmation(link, build_request(link, vs.VS_GET_STATUS__REQ),
                                             vs.VS_GET_STATUS__CNF);
    print_text(out, cnf.text() + "\n\n");
}

void reset(Link& link, bool do_print, std::FILE* out) {
    const Catalogue& vs = load();
    const Message cnf = exchange(link, vs.VS_RESET__REQ, vs.VS_RESET__CNF, do_print, out);
    const uint64_t result = cnf.uint("RESULT");
    if (result == 0)
        print_text(out, "Success\n");
    else if (result == 1)
        print_text(out, "Failure\n");
    else
        print_text(out, "Unknown result: " + std::to_string(result) + "\n");
}

// ---------------------------------------------------------------------------

namespace {

// The modem's refusal. Its text stays the message, as the code compares it
// ("can't open file"); a report shows it through the one helper, so that a
// line end or an escape sequence off the line never reaches the terminal,
// and a short plain text reads as the modem wrote it, without the NUL bytes
// that pad it.
MStarError refusal(std::string text, std::string_view before = {}) {
    MStarError e(std::string(before) + text);
    e.set_shown_message(std::string(before) + text::bare_or_quoted_cut(strip_nul(text)));
    return e;
}

}  // namespace

uint32_t fragment_checksum(std::span<const uint8_t> fragment) noexcept {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < fragment.size(); i += 4) {
        uint32_t word = 0;
        for (std::size_t k = 0; k < 4 && i + k < fragment.size(); ++k)
            word |= static_cast<uint32_t>(fragment[i + k]) << (8 * k);
        sum ^= word;
    }
    return sum ^ 0xFFFFFFFFu;
}

Bytes file_name_field(std::string_view file_name) {
    // Cut to its field, a longer name would name another file.
    if (file_name.size() > FILE_NAME_SIZE)
        throw ValueError(fmt::format(
            "the file name {} is {} bytes long; a modem file name holds at most {} bytes",
            text::quoted_shown(file_name), file_name.size(), FILE_NAME_SIZE));
    return bytes_of(file_name);
}

void write_file(Link& link, int file_type, std::string_view file_name,
                std::span<const uint8_t> data, ProgressDisplay* progress,
                std::optional<std::string> label, std::FILE* out) {
    const Catalogue& vs = load();
    const std::string counter_label = label ? std::move(*label) : std::string(file_name);
    const Bytes name = file_name_field(file_name);
    const std::size_t total = data.empty() ? 0 : (data.size() - 1) / FILE_FRAGMENT_SIZE + 1;
    // Once begun, the file goes in whole: an output error meanwhile (the
    // display, the flush before each wait) is raised after the last
    // fragment, never between two. A refusal passes out at once, before it.
    utils::OutputErrorHold output_hold;
    if (progress) progress->begin(total, counter_label);
    for (std::size_t n = 0; n < total; ++n) {
        if (progress) progress->item(n);
        const std::size_t offset = n * FILE_FRAGMENT_SIZE;
        const auto fragment =
            data.subspan(offset, std::min(FILE_FRAGMENT_SIZE, data.size() - offset));
        const Message req = build_request(
            link, vs.VS_FILE_ACCESS__REQ,
            {FILE_OP_WRITE, file_type, name, total, n, offset, fragment_checksum(fragment),
             fragment.size(), Bytes(fragment.begin(), fragment.end())});
        const Message cnf = request_confirmation(link, req, vs.VS_FILE_ACCESS__CNF);
        if (cnf.uint("STATUS") != 0) {
            print_text(out, req.text() + "\n" + cnf.text() + "\n");
            throw refusal(decode_utf8_replace(cnf.bytes("DATA")));
        }
    }
    if (progress) progress->end();
    output_hold.finish();
}

void write_file(Link& link, int file_type, std::string_view file_name, std::string_view data,
                ProgressDisplay* progress, std::optional<std::string> label, std::FILE* out) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    write_file(link, file_type, file_name, std::span<const uint8_t>(p, data.size()), progress,
               std::move(label), out);
}

namespace {
logging::Logger& mstar_logger() {
    static logging::Logger& l = logging::get_logger("nerio.slac.mmes.mstar");
    return l;
}
}  // namespace

Bytes read_file(Link& link, std::string_view file_name) {
    const Catalogue& vs = load();
    const Bytes name = file_name_field(file_name);
    Bytes content;
    uint64_t total = 0;  // as the latest confirmation announces
    uint64_t sequence = 0;
    do {
        const Message request =
            build_request(link, vs.VS_FILE_ACCESS__REQ,
                          {FILE_OP_READ, FILE_TYPE_NAMED, name, total, sequence, 0, 0, 0, Bytes{}});
        const Message cnf = request_confirmation(link, request, vs.VS_FILE_ACCESS__CNF);
        // Every answer's status is checked: a refusal's text must never end
        // up in the file's content. Only a refusal of the first fragment
        // carries the modem's text alone, as the configuration edits take
        // "can't open file" there for a missing file; a later refusal of a
        // file that exists must not pass for one, or an edit would write
        // back a file holding only its own entries.
        if (cnf.uint("STATUS") != 0) {
            std::string text = strip_nul(decode_utf8_replace(cnf.bytes("DATA")));
            if (sequence == 0) throw refusal(std::move(text));
            throw refusal(std::move(text), fmt::format("the modem refused fragment {} of {}: ",
                                                       sequence, text::quoted_shown(file_name)));
        }
        // Firmwares need not echo the fragment number; the data is taken in
        // order of arrival either way.
        const uint64_t answered = cnf.uint("FRAGMENT_SEQUENCE_NUMBER");
        if (answered != sequence)
            mstar_logger().warning(
                "the modem answered with fragment {} of {} where fragment {} was asked", answered,
                text::quoted_shown(file_name), sequence);
        const Bytes& part = cnf.bytes("DATA");
        content.insert(content.end(), part.begin(), part.end());
        total = cnf.uint("TOTAL_FRAGMENTS");
        ++sequence;
    } while (sequence < total);
    return content;
}

// ---------------------------------------------------------------------------

uint64_t mac_address_number(std::string_view address) {
    std::string text(address);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '.' || c == ' ' || c == '-'; }, ':');
    std::vector<uint64_t> blocks;
    std::string first_too_large;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        const std::string_view block = std::string_view(text).substr(start, end - start);
        uint64_t value = 0;
        bool ok = !block.empty();
        for (char ch : block) {
            const int d = text::hex_digit_value(static_cast<unsigned char>(ch));
            if (d < 0) {
                ok = false;
                break;
            }
            value = std::min<uint64_t>(value * 16 + static_cast<uint64_t>(d), 0x10000);
        }
        if (block.empty()) throw ValueError("a block is empty");
        if (!ok)
            throw ValueError("block " + text::quoted_shown(block) + " is not a hexadecimal number");
        if (value > 0xFF && first_too_large.empty()) first_too_large = block;
        blocks.push_back(value);
        if (end == text.size()) break;
        start = end + 1;
    }
    // Every block is read before the sizes are checked: a block that is no
    // number is the first thing to tell.
    if (!first_too_large.empty())
        throw ValueError("block " + text::quoted_shown(first_too_large) +
                         " does not fit one byte (FF at most)");
    if (blocks.size() != 6)
        throw ValueError(fmt::format("a MAC address has 6 blocks, {} has {}",
                                     text::quoted_shown(address), blocks.size()));
    uint64_t number = 0;
    for (uint64_t v : blocks) number = number << 8 | v;
    return number;
}

namespace {

// What the writer refuses in the value an argument sets at `levels`
// (nesting beyond its limit, counted from the top of the file), found while
// the argument is still known: the value, moved into as many levels as
// there are and back, nests as deep as it will in the file.
void check_writable(const std::vector<std::string>& levels, text::Json& value) {
    text::Json probe = std::move(value);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        text::Json outer = text::Json::object();
        outer[*level] = std::move(probe);
        probe = std::move(outer);
    }
    auto restore = [&] {
        text::Json* inner = &probe;
        for (const std::string& level : levels) inner = &(*inner)[level];
        value = std::move(*inner);
    };
    try {
        (void)text::json_dumps(probe);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// One argument of set_config, "a.b.c=value", applied to `data`.
void apply_config_arg(text::Json& data, const std::string& arg) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos)
        throw ValueError("no '=' between a key and a value (the form is KEY=VALUE)");
    if (arg.find('=', eq + 1) != std::string::npos)
        throw ValueError("more than one '=' (the form is KEY=VALUE)");
    const std::string key = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    // The modem's file is read back by a strict JSON reader: text that is
    // not UTF-8 (an undecodable byte of the argument, a lone surrogate
    // of a literal) written into it would make every later change fail.
    if (!text::is_valid_utf8(key))
        throw ValueError(fmt::format("the key {} is not UTF-8 text", text::quoted_shown(key)));

    std::vector<std::string> levels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = key.find('.', start);
        levels.push_back(
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    text::Json* config = &data;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        if (!config->contains(levels[i])) (*config)[levels[i]] = text::Json::object();
        config = &(*config)[levels[i]];
        // The level and the key are named bare, as the words expect them,
        // unless they are long or hold a character that would break the line.
        if (!config->is_object())
            throw ValueError(text::bare_or_quoted_cut(levels[i]) + " in " +
                             text::bare_or_quoted_cut(key) + " is not a subconfig level");
    }
    // Literals JSON cannot hold (sets, byte strings, complex numbers,
    // numbers beyond a double) fail here, before anything is written.
    std::optional<text::Json> literal = text::parse_literal(value);
    text::Json parsed = literal ? std::move(*literal) : text::Json(value);
    if (!text::holds_only_utf8(parsed))
        throw ValueError(fmt::format("the value of {} is not UTF-8 text: {}",
                                     text::quoted_shown(key), text::quoted_shown(value)));
    (*config)[levels.back()] = std::move(parsed);
    check_writable(levels, (*config)[levels.back()]);
}

}  // namespace

void apply_config_args(text::Json& data, const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        try {
            apply_config_arg(data, arg);
        } catch (Error& e) {
            e.add_context("cannot apply the argument " + text::quoted_shown(arg));
            throw;
        }
    }
}

void apply_amp_map(text::Json& data, const text::Json& amp_map) {
    if (amp_map.is_null()) {
        data.erase("phy");
        return;
    }
    if (!data.contains("phy")) data["phy"] = text::Json::object();
    text::Json& phy = data["phy"];
    if (!phy.is_object())
        throw TypeError(fmt::format("phy in {} holds a {}, not a map",
                                    text::quoted_shown(CONFIG_FILE_NAME), kind_of(phy)));
    phy["am_infile"] = amp_map;
}

text::Json parse_config_file(std::span<const uint8_t> bytes) {
    // Integers beyond 64 bits are kept as the file wrote them: a double
    // would round them, and a rewrite must give them back unchanged.
    const std::string name = text::quoted_shown(CONFIG_FILE_NAME);
    text::Json data = text::json_parse_named(bytes, name, text::BigIntegers::kept);
    if (!data.is_object())
        throw ValueError(fmt::format("{} holds a JSON {}, not an object", name, kind_of(data)));
    return data;
}

namespace {

text::Json read_config(Link& link) {
    Bytes bytes;
    try {
        bytes = read_file(link, CONFIG_FILE_NAME);
    } catch (const MStarError& e) {
        if (e.message() == "can't open file") return text::Json::object();
        throw;
    }
    return parse_config_file(bytes);
}

text::Json write_config(Link& link, text::Json data) {
    // Serialised before anything is sent: a value JSON cannot hold stops the
    // write here.
    std::string json;
    try {
        json = text::json_dumps(data);
    } catch (Error& e) {
        e.add_context("cannot rewrite " + text::quoted_shown(CONFIG_FILE_NAME));
        throw;
    }
    write_file(link, FILE_TYPE_NAMED, CONFIG_FILE_NAME, std::string_view(json));
    return data;
}

}  // namespace

text::Json set_config(Link& link, const std::vector<std::string>& args) {
    text::Json data = read_config(link);
    apply_config_args(data, args);
    return write_config(link, std::move(data));
}

text::Json set_amp_map(Link& link, const text::Json& amp_map) {
    text::Json data = read_config(link);
    apply_amp_map(data, amp_map);
    return write_config(link, std::move(data));
}

text::Json set_mac_address(Link& link, std::string_view address) {
    const uint64_t number = mac_address_number(address);
    return set_config(link, {"mac=" + std::to_string(number)});
}

}  // namespace nerio::slac::mmes::mstar

/*
 * Turns the words of a command line into typed values, help pages and an exit status. run_group
 * drives the rest: tokenize splits words into options with raw texts and positionals, and
 * convert_all turns those into an Args that the command's function reads through typed getters.
 * The pair runs twice, first over the group's options and then over the sub-command's. Errors
 * travel as exceptions up to run_group, which prints them with the Context current at that moment
 * and picks the status. Help text is built as plain strings, with widths counted in bytes.
 */
#include "nerio/mstar/cli_parser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/output.hpp"
#include "nerio/utils/signals.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::mstar::cli {
namespace {

constexpr std::size_t kWidth = 78;  // an 80-column terminal, less the margin
// Caps only the column, not the names: a longer entry is printed whole and its text starts on the
// next line.
constexpr std::size_t kColMax = 30;
constexpr std::size_t kColSpacing = 2;
// tokenize recognises this name itself and help_page adds its row, so commands do not declare it
// among their options.
constexpr const char* kHelpName = "--help";
constexpr const char* kHelpText = "Show this message and exit.";

// Runs of whitespace, newlines included, count as one separator, so blank text gives an empty
// vector; callers use that as their test for blank. The cast to unsigned char is needed because
// isspace is undefined for negative char values.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

// Greedy word wrap of one paragraph to `width` columns, indents included.
std::string wrap(std::string_view text, std::size_t width, const std::string& first_indent,
                 const std::string& indent) {
    std::string out, line = first_indent;
    bool line_has_word = false;
    for (const auto& w : split_words(text)) {
        // A break comes only after at least one word is on the line, so a word wider than the
        // width stands whole on its own line instead of looping or leaving an empty line before
        // it. With width 10 and two-space indents, "one two six" gives "  one two" (9 columns),
        // then "  six".
        if (line_has_word && line.size() + 1 + w.size() > width) {
            out += line + "\n";
            line = indent;
            line_has_word = false;
        }
        if (line_has_word) line += ' ';
        line += w;
        line_has_word = true;
    }
    // The last line gets no newline, and text without words gives an empty string even when
    // first_indent is not empty. Callers add their own line ends.
    if (line_has_word) out += line;
    return out;
}

// Paragraphs (separated by blank lines) wrapped one by one.
std::string wrap_paragraphs(std::string_view text, std::size_t width, const std::string& indent) {
    std::vector<std::string> paragraphs;
    std::string current;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        bool blank = split_words(line).empty();
        // A line of spaces alone also ends a paragraph, and several blank lines in a row end only
        // one, since an empty paragraph is not stored.
        if (blank) {
            if (!current.empty()) paragraphs.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // paragraph is gathered in it.
            current.clear();
        } else {
            // The added space keeps the last word of this line apart from the first of the next;
            // wrap drops surplus blanks.
            current += std::string(line) + " ";
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (!current.empty()) paragraphs.push_back(std::move(current));
    std::string out;
    for (const auto& p : paragraphs) {
        if (!out.empty()) out += "\n\n";
        out += wrap(p, width, indent, indent);
    }
    return out;
}

// A two-column list: the first column padded to its widest entry (at most
// 30 columns), the second wrapped beside it.
std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t widest = 0;
    for (const auto& r : rows) widest = std::max(widest, r.first.size());
    const std::size_t indent = 2;
    // With a widest entry of 12, first_col is 14: rows start at column 2, the text at column 16,
    // and 62 columns remain, which adds up to kWidth. With entries of 30 or more, first_col stays
    // at 32 and 44 columns remain.
    const std::size_t first_col = std::min(widest, kColMax) + kColSpacing;
    const std::size_t text_width = std::max<std::size_t>(kWidth - first_col - 2, 10);
    std::string out;
    for (const auto& [first, second] : rows) {
        out += std::string(indent, ' ') + first;
        if (second.empty()) {
            out += "\n";
            continue;
        }
        // The entry must leave room for the full spacing. One longer than kColMax moves its text
        // to a fresh line, indented to the same text column as the other rows.
        if (first.size() <= first_col - kColSpacing) {
            out += std::string(first_col - first.size(), ' ');
        } else {
            out += "\n" + std::string(first_col + indent, ' ');
        }
        // Wrapped without an indent, because the loop below sets each line after the first at the
        // text column. The first line continues the row already begun.
        std::string wrapped = wrap_paragraphs(second, text_width, "");
        std::size_t pos = 0;
        bool first_line = true;
        while (pos <= wrapped.size()) {
            auto nl = wrapped.find('\n', pos);
            std::string line = wrapped.substr(pos, nl == std::string::npos ? nl : nl - pos);
            if (!first_line) out += std::string(first_col + indent, ' ');
            out += line + "\n";
            first_line = false;
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    return out;
}

const char* type_name(ValueType t) {
    switch (t) {
        case ValueType::Integer:
            return "INTEGER";
        case ValueType::Float:
            return "FLOAT";
        case ValueType::Text:
            break;
    }
    return "TEXT";
}

// The left column of a help row: "--period-ms INTEGER" for a value, the bare name for a flag, and
// both names joined by " / " for a pair.
std::string option_record(const Option& o) {
    switch (o.kind) {
        case Option::Kind::Flag:
            return o.name;
        case Option::Kind::FlagPair:
            return o.name + " / " + o.off_name;
        case Option::Kind::Value:
            break;
    }
    return o.name + " " + type_name(o.type);
}

std::string upper_name(std::string_view name) {
    std::string s(name);
    for (auto& c : s)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// What a usage error needs to know about the command it is about.
struct Context {
    std::string path;    // "orvexa-cli get-hfid"
    std::string pieces;  // "[OPTIONS] REQ_TYPE"
};

// Continuation lines are indented by the length of the prefix, so wrapped argument names line up
// under "[OPTIONS]".
std::string usage_line(const Context& ctx) {
    std::string prefix = "Usage: " + ctx.path + " ";
    return wrap(ctx.pieces, kWidth, prefix, std::string(prefix.size(), ' ')) + "\n";
}

// commands is null for a sub-command's page, which then has no command list. The description is
// left out when blank, while the options list has at least the help row.
std::string help_page(const Context& ctx, std::string_view description,
                      const std::vector<Option>& options,
                      const std::map<std::string, Command, std::less<>>* commands) {
    std::string out = usage_line(ctx);
    if (!split_words(description).empty()) {
        out += "\n" + wrap_paragraphs(description, kWidth, "  ") + "\n";
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& o : options) rows.emplace_back(option_record(o), o.help);
    rows.emplace_back(kHelpName, kHelpText);
    out += "\nOptions:\n" + definition_list(rows);
    if (commands && !commands->empty()) {
        std::size_t widest = 0;
        for (const auto& [name, c] : *commands) widest = std::max(widest, name.size());
        // The limit is tighter than the list's own text width, so a shortened description stays on
        // one row: with names up to 12 bytes it is 60, against 62 in definition_list.
        const std::size_t limit = kWidth - 6 - widest;
        std::vector<std::pair<std::string, std::string>> cmd_rows;
        for (const auto& [name, c] : *commands) {
            cmd_rows.emplace_back(name, short_help(c.description, limit));
        }
        out += "\nCommands:\n" + definition_list(cmd_rows);
    }
    return out;
}

void print_usage_error(const Context& ctx, const std::string& message, std::FILE* err) {
    std::string text = usage_line(ctx) + "Try '" + ctx.path + " " + kHelpName +
                       "' for help.\n\nError: " + message + "\n";
    std::fputs(text.c_str(), err);
}

// The result of splitting a command line into options and positionals.
struct Tokens {
    // The pointers refer to elements of the vector given to tokenize. That vector must outlive the
    // Tokens and stay unchanged, and convert_all must get the same one, since it tells options
    // apart by address.
    std::vector<std::pair<const Option*, std::string>> given;  // in command-line order
    std::vector<std::string> positionals;
    // Only noted during the scan, which goes on: an unknown option after --help is still reported
    // as an error.
    bool help = false;
};

// With interspersed false, reading stops at the first positional, so options after a sub-command's
// name are left for that sub-command. With it true, options and positionals may be mixed. Names
// must match exactly; abbreviations are not accepted.
Tokens tokenize(const std::vector<Option>& options, std::vector<std::string>::const_iterator begin,
                std::vector<std::string>::const_iterator end, bool interspersed) {
    Tokens t;
    auto it = begin;
    while (it != end) {
        const std::string& arg = *it++;
        // The iterator has already passed the "--", so the words after it all become positionals
        // at the end, even those that start with a dash.
        if (arg == "--") break;
        // A lone "-" is a positional. A negative number such as "-5" is looked up as an option and
        // rejected, unless it follows "--" or is the value of an option.
        if (arg.size() > 1 && arg[0] == '-') {
            std::string name = arg;
            std::optional<std::string> explicit_value;
            // Splits at the first '=' only, so "--name=a=b" has the value "a=b", and "--name=" has
            // an empty value, which still counts as given.
            if (auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                explicit_value = arg.substr(eq + 1);
            }
            if (name == kHelpName) {
                if (explicit_value) {
                    throw UsageError("Option " + text::quoted(name) + " does not take a value.");
                }
                t.help = true;
                continue;
            }
            const Option* found = nullptr;
            bool off = false;
            for (const auto& o : options) {
                if (o.name == name) {
                    found = &o;
                    break;
                }
                if (o.kind == Option::Kind::FlagPair && o.off_name == name) {
                    found = &o;
                    off = true;
                    break;
                }
            }
            if (!found) {
                // A single dash starts a cluster of one-letter options; none
                // exist, so the first letter is the unknown one. It is named
                // bare, as the usual wording has it, unless it is long or
                // holds a character that would break the line. The letter
                // is a whole character, whatever its script.
                const std::string unknown =
                    arg[1] != '-' ? std::string(text::leading_characters(arg, 2)) : name;
                throw UsageError("No such option: " + text::bare_or_quoted_cut(unknown));
            }
            if (found->kind == Option::Kind::Value) {
                std::string value;
                if (explicit_value) {
                    value = *explicit_value;
                } else if (it == end) {
                    throw UsageError("Option " + text::quoted(name) + " requires an argument.");
                } else {
                    // The next word is taken whatever it looks like, so an option may have a value
                    // that starts with a dash, even "--help" or "--".
                    value = *it++;
                }
                t.given.emplace_back(found, std::move(value));
            } else {
                if (explicit_value) {
                    throw UsageError("Option " + text::quoted(name) + " does not take a value.");
                }
                // Flags share the raw text field with values; convert_all reads "1" back as true
                // and everything else as false.
                t.given.emplace_back(found, off ? "0" : "1");
            }
            continue;
        }
        if (!interspersed) {
            // Steps back so that the word just read is included in the tail appended below.
            --it;
            break;
        }
        t.positionals.push_back(arg);
    }
    // Appends what an early stop left unread; after a full scan the range is empty.
    t.positionals.insert(t.positionals.end(), it, end);
    return t;
}

// Text is returned unchanged, so only the two number types can reach the error at the end. hint
// names the option or argument, already quoted.
Value convert(ValueType type, const std::string& raw, const std::string& hint) {
    try {
        switch (type) {
            case ValueType::Integer:
                return text::parse_decimal_integer(raw);
            case ValueType::Float:
                return text::parse_float(raw);
            case ValueType::Text:
                return raw;
        }
    } catch (const ValueError&) {
    }
    // A value of any length may come: a long one is named by its start and
    // its end, so that the report stays one readable line.
    throw UsageError("Invalid value for " + hint + ": " + text::quoted_shown(raw) +
                     " is not a valid " + (type == ValueType::Integer ? "integer" : "float") + ".");
}

// Checks existence before access so that a missing path and an unreadable one get different
// messages. Both calls follow symbolic links, and access tests the real user ID, not the effective
// one.
void check_path(const Argument& a, const std::string& path) {
    const std::string hint = "'" + upper_name(a.name) + "'";
    const std::string shown_path = text::quoted_shown(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw UsageError("Invalid value for " + hint + ": Path " + shown_path + " does not exist.");
    }
    if (::access(path.c_str(), R_OK) != 0) {
        throw UsageError("Invalid value for " + hint + ": Path " + shown_path +
                         " is not readable.");
    }
}

// Converts and checks the values in the usual order: options as given on
// the command line, then the arguments, then the defaults of the rest.
Args convert_all(const std::vector<Option>& options, const std::vector<Argument>& arguments,
                 const Tokens& t) {
    Args args;
    std::vector<const Option*> done;
    for (const auto& [opt, raw] : t.given) {
        if (opt->kind == Option::Kind::Value) {
            // An option given twice is converted twice and the later value replaces the earlier,
            // so a bad first value is an error even if a good one follows.
            args.set(opt->key(), convert(opt->type, raw, text::quoted(opt->name)));
        } else {
            args.set(opt->key(), raw == "1");
        }
        done.push_back(opt);
    }

    // Positionals to arguments: the fixed ones take one each, a variadic one
    // takes what the fixed ones after it leave.
    std::size_t fixed = 0;
    // From here on, fixed is the number of non-variadic arguments still to be filled; each one
    // lowers it as its turn comes.
    for (const auto& a : arguments) fixed += a.variadic ? 0 : 1;
    std::size_t next = 0;
    const auto& pos = t.positionals;
    std::vector<std::optional<Value>> raw_values;
    for (const auto& a : arguments) {
        if (a.variadic) {
            // For arguments A, B..., C and five words, A takes one, B takes 5 - 1 - 1 = 3 and C
            // the last. With two words B is empty and C still gets its word. The comparison comes
            // first because the unsigned subtraction would wrap round.
            std::size_t take = pos.size() > next + (fixed) ? pos.size() - next - fixed : 0;
            raw_values.emplace_back(
                std::vector<std::string>(pos.begin() + static_cast<long>(next),
                                         pos.begin() + static_cast<long>(next + take)));
            next += take;
        } else {
            --fixed;
            if (next < pos.size()) {
                raw_values.emplace_back(pos[next++]);
            } else {
                raw_values.emplace_back(std::nullopt);
            }
        }
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        // A missing argument is reported only when its turn comes, so a bad value in an earlier
        // argument is reported first.
        if (!raw_values[i]) throw UsageError("Missing argument '" + a.metavar() + "'.");
        if (a.variadic) {
            args.set(a.name, *raw_values[i]);
            continue;
        }
        const auto& raw = std::get<std::string>(*raw_values[i]);
        if (a.path != Argument::PathCheck::None) check_path(a, raw);
        args.set(a.name, convert(a.type, raw, "'" + a.metavar() + "'"));
    }
    for (const auto& o : options) {
        // Every option gets an entry, even one whose default is absent, so a getter finds the key
        // of each declared option.
        if (std::find(done.begin(), done.end(), &o) == done.end())
            args.set(o.key(), o.default_value);
    }
    // Comes last, so invalid and missing values are reported before surplus words.
    if (next < pos.size()) {
        std::string extra;
        for (std::size_t i = next; i < pos.size(); ++i)
            extra += (extra.empty() ? "" : " ") + pos[i];
        throw UsageError(std::string(pos.size() - next == 1 ? "Got unexpected extra argument ("
                                                            : "Got unexpected extra arguments (") +
                         text::bare_or_quoted_cut(extra) + ")");
    }
    return args;
}

std::string usage_pieces(const std::vector<Argument>& arguments) {
    std::string s = "[OPTIONS]";
    for (const auto& a : arguments) s += " " + a.metavar();
    return s;
}

void report_error(const Error& e, std::FILE* err) {
    const std::string line = error_report(e);
    // The whole text: a message's text form may hold zero bytes.
    std::fwrite(line.data(), 1, line.size(), err);
}

}  // namespace

// --- Option / Argument -------------------------------------------------------

Option Option::text(std::string name, std::optional<std::string> default_value, std::string help) {
    Option o;
    o.name = std::move(name);
    // Without a default the value stays monostate, which Args::optional_text returns as nullopt.
    if (default_value) o.default_value = *default_value;
    o.help = std::move(help);
    return o;
}

Option Option::integer(std::string name, int64_t default_value, std::string help) {
    Option o;
    o.name = std::move(name);
    o.type = ValueType::Integer;
    o.default_value = text::DecimalInteger(default_value);
    o.help = std::move(help);
    return o;
}

Option Option::real(std::string name, double default_value, std::string help) {
    Option o;
    o.name = std::move(name);
    o.type = ValueType::Float;
    o.default_value = default_value;
    o.help = std::move(help);
    return o;
}

Option Option::flag(std::string name, std::string help) {
    Option o;
    o.kind = Kind::Flag;
    o.name = std::move(name);
    o.default_value = false;
    o.help = std::move(help);
    return o;
}

Option Option::flag_pair(std::string on_name, std::string off_name, bool default_value,
                         std::string help) {
    Option o;
    o.kind = Kind::FlagPair;
    o.name = std::move(on_name);
    o.off_name = std::move(off_name);
    o.default_value = default_value;
    o.help = std::move(help);
    return o;
}

// The key under which convert_all stores the value and the getters look it up; a command must ask
// for "period-ms", not "--period-ms".
std::string Option::key() const {
    std::size_t i = 0;
    while (i < name.size() && name[i] == '-') ++i;
    return name.substr(i);
}

Argument Argument::text(std::string name) {
    return Argument{std::move(name)};
}

Argument Argument::integer(std::string name) {
    Argument a{std::move(name)};
    a.type = ValueType::Integer;
    return a;
}

Argument Argument::texts(std::string name) {
    Argument a{std::move(name)};
    a.variadic = true;
    return a;
}

Argument Argument::existing_path(std::string name) {
    Argument a{std::move(name)};
    a.path = PathCheck::ExistsReadable;
    return a;
}

// The name used in the usage line and in most argument errors; the brackets and dots tell the user
// that a variadic argument may be left out.
std::string Argument::metavar() const {
    std::string m = upper_name(name);
    if (variadic) m = "[" + m + "]...";
    return m;
}

// --- Args --------------------------------------------------------------------

const Value& Args::get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw KeyError(key);
    return it->second;
}

// The typed getters demand the exact type declared for the key; any other stored type makes
// std::get throw std::bad_variant_access.
bool Args::flag(std::string_view key) const {
    return std::get<bool>(get(key));
}
const text::DecimalInteger& Args::integer(std::string_view key) const {
    return std::get<text::DecimalInteger>(get(key));
}
double Args::real(std::string_view key) const {
    return std::get<double>(get(key));
}
const std::string& Args::text(std::string_view key) const {
    return std::get<std::string>(get(key));
}

// For text options declared without a default. Args::text would throw on the absent value, while
// here an empty text that was given stays distinct from no text at all.
std::optional<std::string> Args::optional_text(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::string>(v);
}

const std::vector<std::string>& Args::texts(std::string_view key) const {
    return std::get<std::vector<std::string>>(get(key));
}

void Group::add(Command command) {
    // The name is copied first because the same call moves the whole command into the map. Adding
    // a second command with the same name replaces the first.
    auto name = command.name;
    commands.insert_or_assign(std::move(name), std::move(command));
}

// --- texts -------------------------------------------------------------------

std::string program_name(std::string_view argv0) {
    std::string s(argv0);
    for (std::string_view suffix : {std::string_view("-script.pyw"), std::string_view(".exe")}) {
        if (s.size() >= suffix.size() &&
            s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
            s.erase(s.size() - suffix.size());
            break;
        }
    }
    // The suffix is removed before the directories, so "/opt/orvexa-cli.exe" becomes "orvexa-cli".
    auto slash = s.rfind('/');
    if (slash != std::string::npos) s.erase(0, slash + 1);
    return s;
}

std::string short_help(std::string_view description, std::size_t limit) {
    // The first paragraph only.
    if (auto end = description.find("\n\n"); end != std::string_view::npos) {
        description = description.substr(0, end);
    }
    auto words = split_words(description);
    if (words.empty()) return {};
    std::size_t total = 0;
    std::size_t i = 0;
    bool truncated = false;
    for (; i < words.size(); ++i) {
        // total is the length of the words so far joined by single spaces, the current one
        // included.
        total += words[i].size() + (i > 0 ? 1 : 0);
        if (total > limit) {
            truncated = true;
            break;
        }
        // Any word with a final dot ends the text, an abbreviation too. This is tested before the
        // exact-fit case below, so a sentence that just fills the limit is not cut.
        if (words[i].back() == '.') {  // a sentence ends here
            words.resize(i + 1);
            break;
        }
        // The words fill the limit exactly but more follow, so room must be made for the dots.
        if (total == limit && i + 1 != words.size()) {
            truncated = true;
            break;
        }
    }
    std::string out;
    if (!truncated) {
        for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
    }
    total += 3;  // the "..." suffix
    // Drops words from the end until the rest and the dots fit. For "alpha beta gamma" and limit
    // 12, the third word brings total to 16, and 19 with the dots; without "gamma" it is 13,
    // without "beta" 8, so the result is "alpha...". If no word fits, only the dots remain.
    while (i > 0) {
        total -= words[i].size() + 1;
        if (total <= limit) break;
        --i;
    }
    for (std::size_t k = 0; k < i; ++k) out += (out.empty() ? "" : " ") + words[k];
    return out + "...";
}

// --- run ---------------------------------------------------------------------

int run_group(const Group& group, const std::vector<std::string>& argv, const std::string& program,
              Streams streams) {
    // Declared outside the try block because the usage-error handler reads it. It describes the
    // group until the set-up is over, so usage errors thrown by the set-up show the group's usage
    // line.
    Context ctx{program, "[OPTIONS] COMMAND [ARGS]..."};
    const Context group_ctx = ctx;
    auto flush_out = [&] { std::fflush(streams.out); };
    try {
        if (argv.empty()) {
            utils::write_output(streams.out, help_page(group_ctx, group.description, group.options,
                                                       &group.commands));
            utils::flush_output(streams.out);
            return 0;
        }
        Tokens gt = tokenize(group.options, argv.begin(), argv.end(), /*interspersed=*/false);
        if (gt.help) {
            utils::write_output(streams.out, help_page(group_ctx, group.description, group.options,
                                                       &group.commands));
            utils::flush_output(streams.out);
            return 0;
        }
        // The group takes no arguments of its own: what follows its options is
        // the sub-command and the sub-command's arguments.
        std::vector<std::string> rest = std::move(gt.positionals);
        // convert_all is called with no arguments, so words left here would be reported as
        // unexpected extras.
        gt.positionals.clear();
        Args group_args = convert_all(group.options, {}, gt);
        if (rest.empty()) throw UsageError("Missing command.");
        auto found = group.commands.find(rest.front());
        if (found == group.commands.end()) {
            throw UsageError("No such command " + text::quoted_shown(rest.front()) + ".");
        }
        const Command& cmd = found->second;
        // The group's options have been converted by now, so a bad value among them is reported
        // before any hand-over.
        if (cmd.hand_over) cmd.hand_over();

        if (group.setup) group.setup(group_args);
        signals::check_interrupt();

        ctx = Context{program + " " + cmd.name, usage_pieces(cmd.arguments)};
        Tokens ct = tokenize(cmd.options, rest.begin() + 1, rest.end(), /*interspersed=*/true);
        // Tested before convert_all, so help works without the required arguments and with values
        // that would not convert.
        if (ct.help) {
            utils::write_output(streams.out, help_page(ctx, cmd.description, cmd.options, nullptr));
            utils::flush_output(streams.out);
            return 0;
        }
        Args cmd_args = convert_all(cmd.options, cmd.arguments, ct);
        if (cmd.run) cmd.run(cmd_args);
        signals::check_interrupt();
        // What the command printed is only out once this succeeds.
        utils::flush_output(streams.out);
        return 0;
    } catch (const OutputError& e) {
        // A reader that went away needs no report; a full disk does.
        if (e.error_number() != EPIPE) report_error(e, streams.err);
        return 1;
    } catch (const UsageError& e) {
        // Pushes out what the command already printed, so that it comes before the message when
        // both streams go to the same place. The OutputError handler skips this, since output is
        // what failed there.
        flush_out();
        print_usage_error(ctx, e.message(), streams.err);
        return 2;
    } catch (const ExitRequest& e) {
        flush_out();
        return e.status;
    } catch (const Interrupted&) {
        flush_out();
        std::fputs("\nAborted!\n", streams.err);
        return 1;
    } catch (const Error& e) {
        flush_out();
        report_error(e, streams.err);
        return 1;
    } catch (const std::exception& e) {
        flush_out();
        std::fprintf(streams.err, "Error: %s\n", e.what());
        return 1;
    }
}

}  // namespace nerio::mstar::cli

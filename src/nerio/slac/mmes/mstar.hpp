// The MStar modem's vendor-specific management messages and the operations
// built on them: version, status and reset requests, file transfer to and
// from the modem, and edits of the modem's JSON configuration file.
//
// The catalogue of the messages (mstar_catalogue.hpp) needs no link.
//
// All operations borrow an open link for one call, run on the calling thread
// and wait for their confirmations without a time-out (Ctrl-C ends a wait
// with nerio::Interrupted); messages of other kinds that arrive meanwhile are
// dropped. Printing goes to `out` (standard output by default).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nerio/slac/link.hpp"
#include "nerio/slac/mmes/codec.hpp"
#include "nerio/slac/mmes/mstar_catalogue.hpp"
#include "nerio/utils/clock.hpp"
#include "nerio/utils/errors.hpp"
#include "nerio/utils/text.hpp"

namespace nerio::slac::mmes::mstar {

// ---------------------------------------------------------------------------
// Requests.

// A vendor request to send on `link`: source the link's own address,
// destination its local management peer, MMENTRY the vendor OUI, then
// `fields` (the message's own fields in table order).
Message build_request(const Link& link, const MessageClass& cls, std::vector<Value> fields = {});

// ---------------------------------------------------------------------------
// Errors of the vendor layer.

// The modem refused a file access; message() is the modem's error text.
using nerio::MStarError;

// The modem restarted, as a status confirmation revealed: "PLC firmware
// rebooted. Uptime: <UPTIME> s". A nerio::PLCFirmwareRebooted (a runtime
// error, not an MStarError) that keeps the confirmation.
class PLCFirmwareRebooted : public nerio::PLCFirmwareRebooted {
  public:
    // `packet`: a VS_GET_STATUS__CNF (AttributeError when it has no UPTIME).
    explicit PLCFirmwareRebooted(Message packet);
    const Message& packet() const noexcept { return packet_; }

  private:
    Message packet_;
};

// ---------------------------------------------------------------------------
// Version, status and reset.

// "New message at <seconds since the epoch>", the message's text form (None
// for none) and an empty line.
void print_new_message(const std::optional<Message>& message, std::FILE* out = stdout,
                       const utils::Clock& clock = utils::system_clock());

// Asks the modem for its versions. With `do_print`: the request's text form
// and an empty line before sending, then the "New message at" block of the
// confirmation. Returns the VS_GET_VERSION__CNF as received (RESULT not
// examined).
Message get_version(Link& link, bool do_print = true, std::FILE* out = stdout);

// Asks the modem for its status and prints the confirmation's text form and
// an empty line.
void get_status(Link& link, std::FILE* out = stdout);

// Asks the modem to restart (printing as get_version when `do_print`), then
// prints, whatever `do_print` says, "Success" (RESULT 0), "Failure" (1) or
// "Unknown result: N". Raises nothing for a failed result.
void reset(Link& link, bool do_print = true, std::FILE* out = stdout);

// ---------------------------------------------------------------------------
// File transfer.

inline constexpr std::size_t FILE_FRAGMENT_SIZE = 1024;
// File types of VS_FILE_ACCESS.
inline constexpr int FILE_TYPE_BOOTLOADER = 0;  // written with an empty name
inline constexpr int FILE_TYPE_FIRMWARE = 1;    // written with an empty name
inline constexpr int FILE_TYPE_NAMED = 2;       // a file of the modem's file system
inline constexpr uint8_t FILE_OP_WRITE = 0;
inline constexpr uint8_t FILE_OP_READ = 1;
// The longest file name the requests carry (their PARAMETER field).
inline constexpr std::size_t FILE_NAME_SIZE = 32;

// A file name as the PARAMETER field carries it (UTF-8, up to 32 bytes);
// ValueError for a longer name, which cut to the field would name another
// file. read_file and write_file check their names with it before sending.
Bytes file_name_field(std::string_view file_name);

// The fragment checksum: the bytes as little-endian 32-bit words (the last
// completed with zero bytes) XOR-ed together, then inverted.
uint32_t fragment_checksum(std::span<const uint8_t> fragment) noexcept;

// The progress display of a transfer, supplied by the command line.
class ProgressDisplay {
  public:
    virtual ~ProgressDisplay() = default;
    // A counter of `total` items under `label` starts (also for 0 items).
    virtual void begin(std::size_t total, const std::string& label) = 0;
    // Item `index` (0, 1, ... in order) is about to be sent: the items
    // before it are done.
    virtual void item(std::size_t index) = 0;
    // Every item is done (not called when the transfer fails).
    virtual void end() = 0;
};

// Writes `data` to the modem as file `file_name` (UTF-8) of type `file_type`, in fragments of 1024
// bytes, each confirmed before the next. `label` (default: the file name) names the counter of
// `progress`. Empty data sends nothing. A refused fragment (STATUS not 0) prints the request's and
// the confirmation's text forms and raises MStarError with the confirmation's DATA as text (NUL
// bytes kept, undecodable bytes replaced; a report shows it escaped, without the NUL bytes at
// its ends); nothing further is sent and nothing is rolled back. More
// than 65535 fragments fail (ValueError) before anything is sent. A failure of the output does not
// stop the transfer: it is raised once the last fragment is confirmed (utils::OutputErrorHold),
// or by the caller's own enclosing hold.
void write_file(Link& link, int file_type, std::string_view file_name,
                std::span<const uint8_t> data, ProgressDisplay* progress = nullptr,
                std::optional<std::string> label = std::nullopt, std::FILE* out = stdout);
// The same for a text, sent as its UTF-8 bytes.
void write_file(Link& link, int file_type, std::string_view file_name, std::string_view data,
                ProgressDisplay* progress = nullptr,
                std::optional<std::string> label = std::nullopt, std::FILE* out = stdout);

// Reads the named file (type 2) from the modem, fragment by fragment as the
// confirmations announce, and returns its bytes in order of arrival. Every
// confirmation's status is checked: a refusal of the first fragment raises
// MStarError with the modem's text (NUL bytes stripped from both ends,
// undecodable bytes replaced; "can't open file" for a missing file), a
// refusal of a later one MStarError naming the fragment before that text; a
// refusal is never taken as file content. A confirmation numbered otherwise
// than the fragment asked is logged as a warning and taken.
Bytes read_file(Link& link, std::string_view file_name);

// ---------------------------------------------------------------------------
// Configuration edits of "/vozo_update.conf" (read, edit in memory, write
// once). Nothing is written when any step before the write fails.

inline constexpr std::string_view CONFIG_FILE_NAME = "/vozo_update.conf";

// Sets entries: each argument is a dotted key, "=" and a value read as a
// literal (text when it is not one). A missing file starts from an empty map.
// Returns the map as written. ValueError for an argument without exactly one
// "=", for a level that is not a map ("<level> in <key> is not a subconfig
// level") and for non-finite numbers, and for a value the writer refuses
// (nesting too deep), each naming its argument; TypeError for literals JSON
// cannot hold. A long argument, key or value is named by its start and its
// end, one with a character that would break the line quoted and escaped:
// each report is one short line. Integers of the file beyond 64 bits are
// written back with their digits.
text::Json set_config(Link& link, const std::vector<std::string>& args);

// Sets the amplitude map (phy/am_infile) or, for null, removes the level phy.
// TypeError when phy holds a plain value. Returns the map as written.
text::Json set_amp_map(Link& link, const text::Json& amp_map);

// Sets the modem's MAC address (`mac`, the 48-bit number) from six
// hexadecimal blocks separated by ":", ".", "-" or blanks. A bad address
// fails before the modem is asked anything. Returns the map as written.
text::Json set_mac_address(Link& link, std::string_view address);

// The pure steps of the edits, without the link.

// The 48-bit number of a MAC address text (ValueError for a bad one).
uint64_t mac_address_number(std::string_view address);
// Applies set_config's arguments to `data` (a JSON object), in order. An
// argument that cannot be applied fails with the argument named as the
// error's context ("cannot apply the argument 'foo'").
void apply_config_args(text::Json& data, const std::vector<std::string>& args);
// Applies set_amp_map's edit to `data`.
void apply_amp_map(text::Json& data, const text::Json& amp_map);
// The map held by the configuration file's bytes, integers beyond 64 bits
// kept with their digits (written back as they are); ValueError when they
// are not JSON text of an object.
text::Json parse_config_file(std::span<const uint8_t> bytes);
// The bytes as UTF-8 text, every undecodable sequence replaced by U+FFFD.
using text::decode_utf8_replace;

}  // namespace nerio::slac::mmes::mstar

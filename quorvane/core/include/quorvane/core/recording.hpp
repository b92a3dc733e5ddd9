#pragma once
// The file format of a recorded relay session: one header line of JSON naming the format, its
// version, the transport, the symbol and the start time, then entries, each a 13-byte head
// (microseconds since the start, 8 bytes big-endian; a kind byte; the payload's length, 4 bytes
// big-endian) and the payload exactly as the relay sent it. Entries are self-delimiting, so a
// file cut short (a full disk, a killed process) still reads up to its last whole entry.
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/result.hpp"

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::recording {

inline constexpr std::string_view FORMAT = "quorvane-recording";
inline constexpr int VERSION = 1;
inline constexpr std::size_t ENTRY_HEAD_BYTES = 13;
// A header or an entry beyond these sizes is not one we wrote.
inline constexpr std::size_t MAX_HEADER_BYTES = 4096;
inline constexpr std::uint32_t MAX_PAYLOAD_BYTES = 16 * 1024 * 1024;
// No run lasts a week: an offset beyond it is damage, not time (and played as time it would
// wait for centuries).
inline constexpr std::uint64_t MAX_OFFSET_US = 7ull * 24 * 3600 * 1'000'000;
// The speeds a recording may be played at.
inline constexpr double MIN_SPEED = 0.1;
inline constexpr double MAX_SPEED = 100.0;

// A speed within MIN_SPEED..MAX_SPEED, or why not ("Replay speed must be from 0.1 to 100, got x").
Result<double> checked_speed(double speed);

enum class EntryKind : std::uint8_t {
    Text = 'T',        // a text frame (WebSocket) or a control line (QUIC)
    Binary = 'B',      // a binary WebSocket frame
    Datagram = 'D',    // a QUIC datagram
    Stream = 'S',      // the envelope of a QUIC unidirectional stream, without its length prefix
    Connection = 'C',  // ours, not the relay's: a connection began; JSON {transport, symbol}
};

std::string_view kind_name(EntryKind kind);  // "text", "binary", "datagram", "stream", ...
std::optional<EntryKind> kind_from_byte(std::uint8_t byte);

struct Header {
    int version = VERSION;
    FeedProtocol transport = FeedProtocol::WebSocket;  // the relay's: "ws" or "quic" in the file
    std::string symbol;
    std::string start;  // UTC, e.g. "2026-12-16T11:15:15.123Z"
};

struct Entry {
    std::uint64_t offset_us = 0;
    EntryKind kind = EntryKind::Binary;
    std::vector<std::uint8_t> payload;

    std::string_view text() const {
        return {reinterpret_cast<const char*>(payload.data()), payload.size()};
    }
};

// The header line, line feed included.
std::string header_line(const Header& header);
// Appends one entry's bytes to `out`.
void append_entry(std::vector<std::uint8_t>& out, std::uint64_t offset_us, EntryKind kind,
                  std::span<const std::uint8_t> payload);

// Reads a recording from a stream, entry by entry, so that a long one never has to fit in memory.
// Offsets never go back: an entry recorded with an earlier offset than the one before (a clock
// step) is given the one before's, and counted; an offset beyond MAX_OFFSET_US is damage.
class Reader {
  public:
    // Reads and checks the header: "not a recording" for anything else, and a clear refusal for
    // a version this program does not know.
    static Result<Reader> open(std::istream& in);

    const Header& header() const { return header_; }
    // The next entry, none at a clean end, or an error for a cut or damaged entry (the entries
    // before it were whole).
    Result<std::optional<Entry>> next();
    std::uint64_t entries_read() const { return count_; }
    std::uint64_t backward_offsets() const { return backward_; }
    // Where the next entry starts (bytes from the file's start), and going back to such a place
    // (as a Catalog gives it) with what the reader had read before it.
    std::uint64_t position() const { return position_; }
    void seek(std::uint64_t position, std::uint64_t entries_before, std::uint64_t offset_before);

  private:
    Reader(std::istream& in, Header header, std::uint64_t position)
        : in_(&in), header_(std::move(header)), position_(position) {}

    std::istream* in_;
    Header header_;
    std::uint64_t position_;  // bytes read so far, for the messages
    std::uint64_t count_ = 0;
    std::uint64_t last_offset_ = 0;
    std::uint64_t backward_ = 0;
};

// What one read through a recording finds, so that it can be played from any point without
// holding its entries: the sessions it holds (each begins at a connection entry of ours), how
// many entries it holds, and where it was cut, if it was. Its size grows with the sessions it
// holds, not with its size in bytes.
struct Catalog {
    struct Session {
        FeedProtocol transport = FeedProtocol::WebSocket;
        std::string symbol;
        std::uint64_t position = 0;  // its connection entry's first byte
        std::uint64_t entries_before = 0;
        std::uint64_t first_offset_us = 0;
        std::uint64_t last_offset_us = 0;
    };
    Header header;
    std::vector<Session> sessions;
    std::uint64_t entries = 0;
    std::uint64_t backward_offsets = 0;
    std::optional<std::string> cut;  // why reading stopped early

    // The session for `symbol` (its first), else the first; none for a recording without one.
    const Session* session_for(std::string_view symbol) const;
};

Result<Catalog> catalog(std::istream& in);

// Parses a header line (without its line feed).
Result<Header> parse_header(std::string_view line);

}  // namespace quorvane::recording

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

  private:
    Reader(std::istream& in, Header header, std::uint64_t position)
        : in_(&in), header_(std::move(header)), position_(position) {}

    std::istream* in_;
    Header header_;
    std::uint64_t position_;  // bytes read so far, for the messages
    std::uint64_t count_ = 0;
};

// Parses a header line (without its line feed).
Result<Header> parse_header(std::string_view line);

}  // namespace quorvane::recording

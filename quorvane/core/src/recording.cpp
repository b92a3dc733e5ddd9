/*
 * Writes and reads recordings: one JSON header line, then binary entries made of an 8-byte offset
 * in microseconds, a kind byte, a 4-byte payload length and the payload, with numbers big-endian.
 * header_line and append_entry produce the bytes; Reader::open parses the header, and Reader::next
 * then returns an entry per call until an empty optional marks the end. catalog makes one such
 * pass and notes where each session starts, in the terms Reader::seek takes.
 */
#include "quorvane/core/recording.hpp"

#include "quorvane/core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace quorvane::recording {

namespace {

// Most significant byte first: 300 in 4 bytes becomes 00 00 01 2c.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// A member that is a string, else nothing: a file may hold any JSON, and a wrong type is a fault
// of the file, never an exception.
std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string_view kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Text:
            return "text";
        case EntryKind::Binary:
            return "binary";
        case EntryKind::Datagram:
            return "datagram";
        case EntryKind::Stream:
            return "stream";
        case EntryKind::Connection:
            return "connection";
    }
    return "?";
}

// Entries store the enumerator's own value as their kind byte, and a damaged file can hold any
// byte there, so it is checked before the cast.
std::optional<EntryKind> kind_from_byte(std::uint8_t byte) {
    switch (byte) {
        case 'T':
        case 'B':
        case 'D':
        case 'S':
        case 'C':
            return static_cast<EntryKind>(byte);
        default:
            return std::nullopt;
    }
}

std::string header_line(const Header& header) {
    nlohmann::ordered_json j;
    j["format"] = FORMAT;
    j["version"] = header.version;
    j["transport"] = protocol_name(header.transport);
    j["symbol"] = header.symbol;
    j["start"] = header.start;
    // JSON escapes newlines inside strings and no indent is used, so the header stays on one line,
    // as Reader::open requires. The replace handler substitutes invalid UTF-8 where dump would
    // otherwise throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Callers must respect MAX_PAYLOAD_BYTES and MAX_OFFSET_US themselves: nothing is checked here,
// and Reader::next refuses an entry beyond either.
void append_entry(std::vector<std::uint8_t>& out, std::uint64_t offset_us, EntryKind kind,
                  std::span<const std::uint8_t> payload) {
    put_be(out, offset_us, 8);
    out.push_back(static_cast<std::uint8_t>(kind));
    put_be(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
}

// The header is the file's first line: its faults are at byte 0.
Result<Header> parse_header(std::string_view line) {
    // With exceptions off, malformed JSON yields a discarded value, for which string_member
    // returns nothing. An empty optional differs from FORMAT, so the next check catches that too.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (string_member(j, "format") != FORMAT)
        return make_error("not a recording (byte 0: no quorvane-recording header)");
    const auto version = j.find("version");
    if (version == j.end() || !version->is_number_integer())
        return make_error("not a recording (byte 0: the header has no version)");
    // A negative version is stored as signed, so the unsigned test comes first; otherwise get
    // would turn it into a huge number.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != VERSION) {
        return make_error(
            fmt::format("recording version {} is not supported (this program reads "
                        "version {})",
                        version->dump(), VERSION));
    }
    Header h;
    h.version = VERSION;
    const auto transport = protocol_from_name(string_member(j, "transport").value_or(""));
    if (!transport || *transport == FeedProtocol::QuicTunnel)
        return make_error("not a recording (byte 0: no relay transport in the header)");
    h.transport = *transport;
    h.symbol = clean_text(string_member(j, "symbol").value_or(""));
    h.start = clean_text(string_member(j, "start").value_or(""));
    return h;
}

Result<Reader> Reader::open(std::istream& in) {
    std::string line;
    // The loop stops after MAX_HEADER_BYTES + 1 characters, so a file without a newline is not
    // read whole. Then, or when input ends early, c is not a newline.
    char c = 0;
    while (line.size() <= MAX_HEADER_BYTES && in.get(c) && c != '\n') line.push_back(c);
    if (c != '\n') return make_error("not a recording (byte 0: no header line)");
    auto header = parse_header(line);
    if (!header) return header.error();
    return Reader(in, std::move(*header), line.size() + 1);
}

Result<std::optional<Entry>> Reader::next() {
    std::array<std::uint8_t, ENTRY_HEAD_BYTES> head{};
    in_->read(reinterpret_cast<char*>(head.data()), head.size());
    const auto got = static_cast<std::size_t>(in_->gcount());
    if (got == 0) return std::optional<Entry>{};
    const std::uint64_t entry_number = count_ + 1;
    if (got < head.size()) {
        return make_error(fmt::format("recording cut in the middle of entry {} (byte {})",
                                      entry_number, position_));
    }
    const auto kind = kind_from_byte(head[8]);
    const auto length = static_cast<std::uint32_t>(get_be(head.data() + 9, 4));
    // Checked before the resize below, so a damaged length cannot ask for an allocation of up to 4
    // GiB.
    if (!kind || length > MAX_PAYLOAD_BYTES) {
        return make_error(fmt::format("recording damaged at entry {} (byte {}): {}", entry_number,
                                      position_,
                                      kind ? "payload too large" : "unknown entry kind"));
    }
    Entry e;
    e.offset_us = get_be(head.data(), 8);
    if (e.offset_us > MAX_OFFSET_US) {
        return make_error(fmt::format(
            "recording damaged at entry {} (byte {}): an offset of {} s is beyond any run",
            entry_number, position_, e.offset_us / 1'000'000));
    }
    // Between seeks, returned offsets do not go backwards: after 500, a stored 400 is returned as
    // 500 and counted in backward_.
    if (e.offset_us < last_offset_) {
        e.offset_us = last_offset_;
        ++backward_;
    }
    e.kind = *kind;
    e.payload.resize(length);
    in_->read(reinterpret_cast<char*>(e.payload.data()), length);
    if (static_cast<std::size_t>(in_->gcount()) < length) {
        return make_error(fmt::format("recording cut in the middle of entry {} (byte {})",
                                      entry_number, position_));
    }
    // Advanced only once the entry is complete, so errors name the byte where the failing entry
    // starts and count_ covers whole entries.
    position_ += head.size() + length;
    ++count_;
    last_offset_ = e.offset_us;
    return std::optional<Entry>(std::move(e));
}

void Reader::seek(std::uint64_t position, std::uint64_t entries_before,
                  std::uint64_t offset_before) {
    // A read that ran into the end leaves failbit set, and seekg does not move while it is set, so
    // the state is cleared first.
    in_->clear();
    in_->seekg(static_cast<std::streamoff>(position));
    position_ = position;
    count_ = entries_before;
    last_offset_ = offset_before;
}

Result<double> checked_speed(double speed) {
    // Written as a negated range so that NaN is refused too, since both comparisons with NaN are
    // false.
    if (!(speed >= MIN_SPEED && speed <= MAX_SPEED)) {
        return make_error(
            fmt::format("Replay speed must be from {} to {}, got {}", MIN_SPEED, MAX_SPEED, speed));
    }
    return speed;
}

// The first session with the symbol wins, else the very first one; null means there are none. The
// pointer refers into sessions, so changing that vector can invalidate it.
const Catalog::Session* Catalog::session_for(std::string_view symbol) const {
    for (const auto& s : sessions) {
        if (s.symbol == symbol) return &s;
    }
    return sessions.empty() ? nullptr : &sessions.front();
}

Result<Catalog> catalog(std::istream& in) {
    auto reader = Reader::open(in);
    if (!reader) return reader.error();
    Catalog c;
    c.header = reader->header();
    for (;;) {
        // Taken before next() moves on, so that a session's position is the start of its own first
        // entry.
        const std::uint64_t position = reader->position();
        const std::uint64_t before = reader->entries_read();
        auto e = reader->next();
        if (!e) {
            // A damaged tail does not fail the catalog: the sessions found so far are kept and cut
            // holds the reason.
            c.cut = e.error().text;
            break;
        }
        if (!*e) break;
        const Entry& entry = **e;
        // Text at 0, a connection at 100 and text at 250 give two sessions: the header's, from 0
        // to 0, and the connection's, from 100 to 250.
        if (entry.kind == EntryKind::Connection || c.sessions.empty()) {
            Catalog::Session s;
            // Entries before any connection of ours (a file not from this recorder) are the
            // header's session.
            s.transport = c.header.transport;
            s.symbol = c.header.symbol;
            if (entry.kind == EntryKind::Connection) {
                const auto j = nlohmann::json::parse(entry.text(), nullptr, false);
                const auto named = protocol_from_name(string_member(j, "transport").value_or(""));
                if (named && *named != FeedProtocol::QuicTunnel) s.transport = *named;
                if (auto symbol = string_member(j, "symbol")) s.symbol = clean_text(*symbol);
            }
            s.position = position;
            s.entries_before = before;
            s.first_offset_us = s.last_offset_us = entry.offset_us;
            c.sessions.push_back(std::move(s));
            if (entry.kind == EntryKind::Connection) continue;
        }
        c.sessions.back().last_offset_us = entry.offset_us;
    }
    c.entries = reader->entries_read();
    c.backward_offsets = reader->backward_offsets();
    return c;
}

}  // namespace quorvane::recording

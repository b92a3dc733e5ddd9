/*
 * Writes a recording file from front to back: the constructor empties the file and puts the header
 * line, and each later call appends in call order. Sessions, messages and texts all pass through
 * entry(), which adds the offset and kind. The caller keeps the offsets in order, as nothing here
 * sorts or checks them.
 */
#include "quorvane/devkit/recording_writer.hpp"

#include "quorvane/devkit/envelope_encoder.hpp"
#include "quorvane/devkit/market.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::devkit {

RecordingWriter::RecordingWriter(const std::string& path, FeedProtocol transport,
                                 const std::string& symbol, const std::string& start)
    : out_(path, std::ios::binary | std::ios::trunc) {
    out_ << recording::header_line({recording::VERSION, transport, symbol, start});
}

void RecordingWriter::entry(std::uint64_t offset_us, recording::EntryKind kind,
                            const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes;
    recording::append_entry(bytes, offset_us, kind, payload);
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void RecordingWriter::session(std::uint64_t offset_us, FeedProtocol transport,
                              const std::string& symbol) {
    // The ordered type keeps transport before symbol; plain json would sort the keys.
    const std::string marker =
        nlohmann::ordered_json{{"transport", protocol_name(transport)}, {"symbol", symbol}}.dump();
    entry(offset_us, recording::EntryKind::Connection, {marker.begin(), marker.end()});
}

void RecordingWriter::message(std::uint64_t offset_us, L2Message m, recording::EntryKind kind) {
    // One counter numbers all messages, and session() does not reset it.
    entry(offset_us, kind, encode_envelope(L2Envelope{++seq_, std::move(m)}));
}

void RecordingWriter::text(std::uint64_t offset_us, const std::string& text) {
    entry(offset_us, recording::EntryKind::Text, {text.begin(), text.end()});
}

void RecordingWriter::market(std::uint64_t from_us, std::uint64_t every_us, std::uint64_t count,
                             const std::string& symbol, std::uint64_t seed) {
    MarketOptions options;
    options.seed = seed;
    MarketGenerator market(symbol, options);
    message(from_us, market.contract_info());
    message(from_us, market.snapshot());
    // With from_us 1000, every_us 500 and count 3, the updates fall at 1500, 2000 and 2500, after
    // the two opening messages at 1000.
    for (std::uint64_t i = 0; i < count; ++i) message(from_us + (i + 1) * every_us, market.next());
}

// Bytes go in as they are, without offset or kind.
void RecordingWriter::raw(const std::vector<std::uint8_t>& bytes) {
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvane::devkit

#pragma once
// Recordings made to order, for tests and benchmarks: sessions of the synthetic market (or of
// given messages) at chosen offsets, written as the recorder writes them.
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/protocol.hpp"
#include "quorvane/core/recording.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::devkit {

class RecordingWriter {
  public:
    // Truncates `path` and writes the header (the first session's transport and symbol).
    RecordingWriter(const std::string& path, FeedProtocol transport, const std::string& symbol,
                    const std::string& start = "2026-12-16T14:30:00.000Z");

    // A connection entry of ours: a session begins.
    void session(std::uint64_t offset_us, FeedProtocol transport, const std::string& symbol);
    // One envelope (binary frame, datagram or stream body, as the transport carries it).
    void message(std::uint64_t offset_us, L2Message m,
                 recording::EntryKind kind = recording::EntryKind::Binary);
    void text(std::uint64_t offset_us, const std::string& text);
    // The synthetic market for `symbol`: its snapshot, then `count` messages `every_us` apart.
    void market(std::uint64_t from_us, std::uint64_t every_us, std::uint64_t count,
                const std::string& symbol, std::uint64_t seed = 1);
    // Raw bytes as they are (a cut or damaged tail).
    void raw(const std::vector<std::uint8_t>& bytes);
    void flush() { out_.flush(); }

  private:
    void entry(std::uint64_t offset_us, recording::EntryKind kind,
               const std::vector<std::uint8_t>& payload);

    std::ofstream out_;
    std::uint64_t seq_ = 0;
};

}  // namespace quorvane::devkit

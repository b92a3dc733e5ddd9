/*
 * Decodes envelopes and prints one line of JSON for each, read either as hex text, one envelope
 * per line, or from a binary file of length-prefixed frames. Decoding errors go to the same output
 * as JSON lines, so results and failures keep the order of the input. A bad hex line is skipped,
 * while a broken frame ends the file, because the start of the next one is then unknown. The exit
 * status is 1 only when the file cannot be opened.
 */
#include "decode_command.hpp"

#include "envelope_json.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

namespace quorvane::tap {
namespace {

// The indent of -1 keeps each object on one line. The replace handler substitutes invalid UTF-8 in
// a string, where the default would throw.
constexpr auto kDump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
};

void print_error(std::ostream& out, const std::string& text) {
    out << kDump(nlohmann::ordered_json{{"error", text}}) << '\n';
}

void print_decoded(std::ostream& out, std::span<const std::uint8_t> bytes) {
    auto env = decode_envelope(bytes);
    if (env) {
        out << kDump(envelope_json(*env)) << '\n';
    } else {
        print_error(out, env.error().text);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whitespace inside the line is allowed (hex dumps often group bytes).
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& line, std::string& why) {
    std::vector<std::uint8_t> bytes;
    // Holds the first digit of a pair, or -1 between pairs. For "a1" it becomes 10, then 10 << 4 |
    // 1 gives 161. Spaces do not reset it, so a pair may even be split by one.
    int high = -1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') continue;
        const int v = hex_value(c);
        if (v < 0) {
            why = fmt::format("invalid hex: unexpected character at column {}", i + 1);
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        why = "invalid hex: odd number of digits";
        return std::nullopt;
    }
    return bytes;
}

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Returns 0 on bad framing as well; the printed error line is what reports it.
int decode_framed(std::istream& file, std::ostream& out) {
    for (;;) {
        std::uint8_t prefix[4];
        file.read(reinterpret_cast<char*>(prefix), 4);
        const auto got = file.gcount();
        // Ending exactly between two frames is the normal end of the file. One to three bytes mean
        // the prefix was cut off.
        if (got == 0) return 0;
        if (got < 4) {
            print_error(out, fmt::format("truncated length prefix: {} of 4 bytes", got));
            return 0;
        }
        // The prefix is big-endian: 00 00 01 2c means 300 bytes. Widening each byte before the
        // shift keeps the arithmetic unsigned.
        const std::uint32_t len = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                                  std::uint32_t{prefix[2]} << 8 | prefix[3];
        // Checked before allocating: a corrupt prefix must not make us reserve gigabytes.
        if (len > RELAY_STREAM_MAX_PAYLOAD) {
            print_error(out, fmt::format("payload too large: {} bytes", len));
            return 0;
        }
        std::vector<std::uint8_t> body(len);
        file.read(reinterpret_cast<char*>(body.data()), len);
        if (static_cast<std::uint32_t>(file.gcount()) < len) {
            print_error(out, fmt::format("truncated frame: {} of {} bytes", file.gcount(), len));
            return 0;
        }
        print_decoded(out, body);
    }
}

}  // namespace

int run_decode(std::istream& in, std::ostream& out, std::ostream& err,
               const std::optional<std::string>& framed_file) {
    if (framed_file) {
        std::ifstream file(*framed_file, std::ios::binary);
        if (!file) {
            err << "quorvane-tap: cannot open " << *framed_file << '\n';
            return 1;
        }
        return decode_framed(file, out);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (blank(line)) continue;
        std::string why;
        auto bytes = parse_hex(line, why);
        if (!bytes) {
            print_error(out, why);
            continue;
        }
        print_decoded(out, *bytes);
    }
    return 0;
}

}  // namespace quorvane::tap

#pragma once
// The configuration record and its command line. The desktop program uses part of it; the broker
// and logging options are parsed for the tools that share this command line.
#include "quorvane/version.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::config {

inline constexpr const char* CLI_NAME = "quorvane";
inline constexpr std::string_view CLI_VERSION = version::PARSER;
inline constexpr const char* CLI_DESCRIPTION = "Level II market depth viewer";
// How the desktop program ends, and what its --version is, said under its options.
const std::string& desktop_footer();
// The options the desktop program parses but does not use: its help marks them, and one named
// at start is warned about.
inline constexpr std::array<std::string_view, 8> DESKTOP_UNUSED_OPTIONS = {
    "--host",   "--port",  "--client-id", "--chart", "--direct", "--tunnel-ibkr-host",
    "--log-level", "--log-file"};
inline constexpr std::string_view DESKTOP_UNUSED_MARK = "not used by the desktop program";
// The longest quiet time the stale-feed warning may be set to wait for: one hour.
inline constexpr std::uint64_t MAX_STALE_AFTER_MS = 3'600'000;

// The relay service's host name, fixed at build time.
std::string relay_host();
std::string default_remote_url();  // wss://HOST/api/ws/l2
std::string default_quic_url();    // quic://HOST:4433

struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = default_remote_url();
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = default_quic_url();
    std::string protocol = "quic";
    std::string tunnel_quic_url = default_quic_url();
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/quorvane-tui.log";
    // Beyond the viewer's original options: the quiet time before the stale-feed warning for
    // this run (over the saved view setting), a recording of what the relay sends, and a
    // recording to replay.
    std::optional<std::uint64_t> stale_after_ms;
    std::optional<std::string> record;
    // A recording to open at start instead of a live feed, and the speed to play it at.
    std::optional<std::string> replay;
    double replay_speed = 1.0;

    // The long options the command line named (the positional symbol not among them): how the
    // values came, not part of them, so two records of the same values are equal.
    struct Named {
        std::vector<std::string> options;
        bool has(std::string_view option) const;
        bool operator==(const Named&) const { return true; }
    } named;

    static Args defaults() { return Args{}; }
    bool operator==(const Args&) const = default;
};

// Help or version was asked for: print `text` and end the process.
struct ParseExit {
    std::string text;
};
// The arguments are not valid; `text` is the parser's message.
struct ParseError {
    std::string text;
};
using ParseOutcome = std::variant<Args, ParseExit, ParseError>;

// What --version and --help say around the options: the desktop program's texts, unless a
// program that shares this command line names, describes and ends itself differently.
struct CliTexts {
    std::string_view version = CLI_VERSION;
    std::string_view name = CLI_NAME;
    std::string_view description = CLI_DESCRIPTION;
    std::string_view footer = desktop_footer();
    // The options this program does not use, and what their help adds to say so.
    std::span<const std::string_view> unused = DESKTOP_UNUSED_OPTIONS;
    std::string_view unused_mark = DESKTOP_UNUSED_MARK;
};

// Of `texts.unused`, those the command line named, in the help's order.
std::vector<std::string> named_unused(const Args& args, const CliTexts& texts = {});

// `args` excludes the program name.
ParseOutcome parse_args(const std::vector<std::string>& args, const CliTexts& texts = {});
ParseOutcome parse_args(int argc, const char* const* argv, const CliTexts& texts = {});

// The help text, as --help prints it.
std::string help_text(const CliTexts& texts = {});

}  // namespace quorvane::config

/*
 * Builds the command line on CLI11 and turns a list of arguments into a filled record, a text to
 * print before ending, or an error message. Parsing and the help text share one builder, so they
 * describe the same options. CLI11 writes text options and switches straight into the record,
 * while numbers first land as text in a side structure and are converted and range-checked
 * afterwards. The names of the options given are gathered between those two steps, for a later
 * question about which ignored ones were used.
 */
#include "quorvane/config/args.hpp"
#include "quorvane/core/recording.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

#ifndef QUORVANE_RELAY_HOST
#error "QUORVANE_RELAY_HOST must be set by the build"
#endif

namespace quorvane::config {

std::string relay_host() {
    return QUORVANE_RELAY_HOST;
}

std::string default_remote_url() {
    return "wss://" + relay_host() + "/api/ws/l2";
}

std::string default_quic_url() {
    return "quic://" + relay_host() + ":4433";
}

// Built on the first call and kept until the program ends. CliTexts::footer is a string_view into
// this string, so returning it by value would leave that view dangling.
const std::string& desktop_footer() {
    static const std::string text =
        "Options marked \"" + std::string(DESKTOP_UNUSED_MARK) +
        "\" are read and ignored (a warning names them).\n"
        "Saved settings (the settings dialog, the depth) win over --remote, --protocol, "
        "--quic-url,\n--tunnel-quic-url and --depth; the log says which saved value replaced "
        "which option.\n"
        "--version prints " + std::string(CLI_VERSION) +
        ", the version of this command line (the release its options last\nchanged in); the "
        "window's title and badge show the program's own version, " +
        std::string(version::BUILD) +
        ".\n"
        "\n"
        "Exit status:\n"
        "  0  the window has been closed; also after --help and --version\n"
        "  1  the window cannot be opened (no display)\n"
        "\n"
        "A command line that is not understood is named on standard error, and the defaults are "
        "used.";
    return text;
}

bool Args::Named::has(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end();
}

namespace {

// Numbers are taken as plain decimal: the parser's own conversion would also accept hex, octal
// and binary prefixes.
template <class T>
bool parse_decimal(const std::string& text, T& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars refuses a leading plus, so it is stepped over: "+20" is read as 20. A lone
    // "+" then has nothing left and fails like an empty text.
    if (first != last && *first == '+') ++first;
    if (first == last) return false;
    if constexpr (std::is_unsigned_v<T>) {
        if (*first == '-') return false;
    }
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // The whole text must be used up: for "0x10" the conversion reads 0 and stops at the x, so ptr
    // is not last. A value too large for T sets ec, as 70000 does for a 16-bit port.
    if (ec != std::errc() || ptr != last) return false;
    out = value;
    return true;
}

// Numeric options as text, before parse_args converts them. The three default texts are shown in
// the help and converted when the option is absent, overwriting the numbers in Args, so the two
// sets of defaults have to agree. An empty port stands for an option not given.
struct Raw {
    std::string port, client_id = "1100", ibkr_rows = "10", depth = "10";
    std::optional<std::string> stale_after_ms;
    std::optional<std::string> speed;
};

// The options keep references to a and raw, and parsing writes through them, so both must outlive
// the returned app. The texts are copied and need to last only for this call.
std::unique_ptr<CLI::App> build(Args& a, Raw& raw, const CliTexts& texts) {
    auto app = std::make_unique<CLI::App>(std::string(texts.description), std::string(texts.name));
    // The options' own texts stay as they are; one this program ignores says so after them.
    const auto text = [&texts](std::string_view option, std::string help) {
        // Only options whose help goes through this function can carry the mark. Listing --depth
        // in unused would make named_unused report it but leave its help as it is.
        if (std::find(texts.unused.begin(), texts.unused.end(), option) != texts.unused.end())
            help += " (" + std::string(texts.unused_mark) + ")";
        return help;
    };
    app->set_version_flag("--version", std::string(texts.version));
    app->footer(std::string(texts.footer));
    app->add_option("symbol", a.symbol,
                    "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
        ->type_name("SYMBOL");
    app->add_option("--host", a.host,
                    text("--host", "IBKR host (only needed for direct/quic-tunnel modes)"))
        ->type_name("HOST");
    app->add_option("--port", raw.port,
                    text("--port", "IBKR port (only needed for direct/quic-tunnel modes)"))
        ->type_name("PORT");
    app->add_option("--client-id", raw.client_id, text("--client-id", "IBKR client ID"))
        ->type_name("CLIENT_ID")
        ->capture_default_str();
    app->add_option("--ibkr-rows", raw.ibkr_rows, "Number of depth rows to request from IBKR")
        ->type_name("IBKR_ROWS")
        ->capture_default_str();
    app->add_option("--depth", raw.depth,
                    "Initial display depth (runtime-adjustable with +/- keys)")
        ->type_name("DEPTH")
        ->capture_default_str();
    // Switches take no value: --luld-enabled=yes is an error, as for any other option misuse.
    app->add_flag("--luld-enabled", a.luld_enabled, "Enable LULD price band display on startup")
        ->disable_flag_override();
    app->add_flag("--chart", a.chart, text("--chart", "Enable price chart on startup"))
        ->disable_flag_override();
    app->add_option("--remote", a.remote, "Remote WebSocket URL for L2 relay")
        ->type_name("REMOTE")
        ->capture_default_str();
    app->add_option("--api-key", a.api_key,
                    "API key for marlowick-api WebSocket endpoints (LULD and remote L2) Can also "
                    "embed in the URL as ?api_key=<key>")
        ->type_name("API_KEY");
    app->add_flag("--direct", a.direct,
                  text("--direct",
                       "Connect directly to IBKR TWS/Gateway instead of via the marlowick-api "
                       "relay. Use this when the relay is unavailable"))
        ->disable_flag_override();
    app->add_option("--quic-url", a.quic_url, "QUIC URL for L2 relay (quic://host:port)")
        ->type_name("QUIC_URL")
        ->capture_default_str();
    app->add_option("--protocol", a.protocol,
                    "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                    "\"direct\" (IBKR); \"direct\" is no mode of this program and runs as "
                    "\"ws\"")
        ->type_name("PROTOCOL")
        ->capture_default_str();
    app->add_option("--tunnel-quic-url", a.tunnel_quic_url,
                    "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol "
                    "quic-tunnel")
        ->type_name("TUNNEL_QUIC_URL")
        ->capture_default_str();
    app->add_option("--tunnel-ibkr-host", a.tunnel_ibkr_host,
                    text("--tunnel-ibkr-host",
                         "Backend IBKR host for tunnel (e.g. ib-gateway.lan:4001) — required for "
                         "--protocol quic-tunnel"))
        ->type_name("TUNNEL_IBKR_HOST");
    app->add_option("--log-level", a.log_level,
                    text("--log-level", "Log level (trace, debug, info, warn, error)"))
        ->type_name("LOG_LEVEL")
        ->capture_default_str();
    app->add_option("--log-file", a.log_file, text("--log-file", "Log file path"))
        ->type_name("LOG_FILE")
        ->capture_default_str();
    app->add_option("--stale-after-ms", raw.stale_after_ms,
                    "Warn when the feed sends nothing for this many milliseconds (0: never); "
                    "overrides the view setting for this run")
        ->type_name("MS");
    app->add_option("--record", a.record,
                    "Record every message the relay sends to this file (WebSocket and QUIC feeds)")
        ->type_name("FILE");
    app->add_option("--replay", a.replay,
                    "Open this recording at start and play it instead of a live feed")
        ->type_name("FILE");
    app->add_option("--speed", raw.speed, "With --replay: the speed to play it at (0.1 to 100)")
        ->type_name("X");
    return app;
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& args, const CliTexts& texts) {
    Args a;
    Raw raw;
    auto app = build(a, raw, texts);
    try {
        // CLI11 takes the arguments in reverse order.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        // Help, version and misuse are reported by throwing. The help and version exceptions
        // derive from CLI::ParseError, so their handlers must come before its own; otherwise
        // --help would be returned as an error.
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{app->help()};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{app->help("", CLI::AppFormatMode::All)};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{std::string(e.what()) + "\n"};
    } catch (const CLI::ParseError& e) {
        return ParseError{e.what()};
    }
    // Options come in the order build declares them, not that of the command line. A default does
    // not raise count(), and the positional symbol has no long name, so neither is listed.
    for (const CLI::Option* o : app->get_options()) {
        if (o->count() > 0 && !o->get_lnames().empty())
            a.named.options.push_back("--" + o->get_lnames().front());
    }
    if (!raw.port.empty()) {
        std::uint16_t port = 0;
        if (!parse_decimal(raw.port, port)) return ParseError{"--port: invalid value " + raw.port};
        a.port = port;
    }
    // These three are converted even when the option is absent, from the default texts in Raw. The
    // target's type sets the range: 2147483648 is one too many for the 32-bit client id, and a
    // negative depth fails because depth is unsigned.
    if (!parse_decimal(raw.client_id, a.client_id))
        return ParseError{"--client-id: invalid value " + raw.client_id};
    if (!parse_decimal(raw.ibkr_rows, a.ibkr_rows))
        return ParseError{"--ibkr-rows: invalid value " + raw.ibkr_rows};
    if (!parse_decimal(raw.depth, a.depth))
        return ParseError{"--depth: invalid value " + raw.depth};
    if (raw.speed) {
        char* end = nullptr;
        const double x = std::strtod(raw.speed->c_str(), &end);
        // An empty text needs its own test, since strtod would leave end on the terminator as if
        // all had been read. For "2x" end points at the x; "nan" converts in full and is left to
        // checked_speed to refuse.
        if (raw.speed->empty() || *end != '\0' || !recording::checked_speed(x))
            return ParseError{"--speed: invalid value " + *raw.speed + " (0.1 to 100)"};
        a.replay_speed = x;
    }
    if (raw.stale_after_ms) {
        std::uint64_t ms = 0;
        // The limit itself is accepted: 3600000 passes and 3600001 does not. Zero is kept as a set
        // value, distinct from the option being absent.
        if (!parse_decimal(*raw.stale_after_ms, ms) || ms > MAX_STALE_AFTER_MS)
            return ParseError{"--stale-after-ms: invalid value " + *raw.stale_after_ms +
                              " (0 to 3600000)"};
        a.stale_after_ms = ms;
    }
    return a;
}

ParseOutcome parse_args(int argc, const char* const* argv, const CliTexts& texts) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_args(args, texts);
}

std::vector<std::string> named_unused(const Args& args, const CliTexts& texts) {
    std::vector<std::string> out;
    // Walking texts.unused rather than the named options makes the result follow that list:
    // --log-file before --chart on the command line still gives --chart first.
    for (const auto option : texts.unused) {
        if (args.named.has(option)) out.emplace_back(option);
    }
    return out;
}

std::string help_text(const CliTexts& texts) {
    Args a;
    Raw raw;
    // Nothing is parsed: the defaults in the help come from the fresh a and raw, which outlive the
    // temporary app.
    return build(a, raw, texts)->help();
}

}  // namespace quorvane::config

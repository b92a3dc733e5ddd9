// quorvane-tap: command-line access to the relay feed for people who work with it.
#include "decode_command.hpp"
#include "feed_command.hpp"
#include "ibkr_command.hpp"
#include "recording_command.hpp"
#include "tunnel_command.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/version.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

// Parts of the program outside this file decide these statuses: 0 and 1 are what the run_
// functions return, while the codes from 100 up come out of CLI11_PARSE before any command has
// started. A change to a command's return value needs this text changed with it.
constexpr const char* HELP_FOOTER =
    "Exit status:\n"
    "  0        the command has done its work: decode has read its whole input (a malformed line "
    "or\n"
    "           frame is printed as an error line); ws, quic and tunnel have run until --seconds,\n"
    "           SIGINT or SIGTERM, or the end of the feed, trying a relay they cannot reach again\n"
    "           meanwhile; ibkr the same once the gateway has taken its first connection\n"
    "  1        it has failed: a file it cannot open or write, a recording that is not one or is\n"
    "           cut short, an ibkr address that is not HOST:PORT, a gateway that refuses or never\n"
    "           answers the first connection\n"
    "  100-127  the command line is not understood (CLI11's codes, e.g. 106 a missing command or\n"
    "           argument, 109 an unknown option)";

}  // namespace

// Declares the commands, parses the arguments into local option structs, then hands the filled
// struct to the one command chosen and returns its result as the exit status. CLI11 holds
// references to those locals, so they have to be declared in this scope and stay alive until the
// parse is over.
int main(int argc, char** argv) {
    // Standard output belongs to the commands' JSON lines; a log line among them would break a
    // reader that parses line by line. It comes first so that anything logged later already goes
    // to stderr.
    quorvane::log::init(quorvane::log::Output::Stderr);

    CLI::App app{"Inspect marlowick relay feeds: decode envelopes, watch a live feed.",
                 "quorvane-tap"};
    app.set_version_flag("--version", std::string(quorvane::version::BUILD));
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    app.footer(HELP_FOOTER);
    // Exactly one command per run: none at all is a parse error, and the dispatch at the end can
    // rely on a single parsed() being true.
    app.require_subcommand(1);

    auto* decode = app.add_subcommand(
        "decode",
        "Decode relay envelopes to JSON lines: one hex-encoded envelope per stdin line, a "
        "file of length-prefixed envelopes, or a recording");
    // Optional rather than an empty string, so that run_decode can tell a file that was named from
    // input on stdin.
    std::optional<std::string> framed;
    // The option pointer is kept only for the excludes() call below.
    auto* framed_opt =
        decode
            ->add_option("--framed", framed,
                         "File of envelopes, each preceded by a 4-byte big-endian length")
            ->type_name("FILE");
    std::optional<std::string> recording;
    // CLI11 applies excludes() in both directions, so giving --framed and --recording together is
    // a parse error in either order, and the dispatch need not choose between them.
    decode
        ->add_option("--recording", recording,
                     "A recording (quorvane-tap --record): every entry with its time offset")
        ->type_name("FILE")
        ->excludes(framed_opt);

    // Fields whose option is not given keep the struct's initial values: no LULD, no recording, no
    // time limit.
    quorvane::tap::FeedOptions feed;
    auto* ws = app.add_subcommand("ws",
                                  "Subscribe over WebSocket and print every record as a JSON line "
                                  "(API key from QUORVANE_API_KEY)");
    // Positionals are filled in the order they are added, so url has to be added before symbol: in
    // "ws URL AAPL" the second word becomes the symbol.
    ws->add_option("url", feed.url, "Relay URL, ws:// or wss://")->type_name("URL")->required();
    ws->add_option("symbol", feed.symbol, "Symbol to subscribe")->type_name("SYMBOL")->required();
    ws->add_flag("--luld", feed.luld, "Also subscribe the LULD bands");
    ws->add_option("--record", feed.record,
                   "Also record every message the relay sends to this file (see README)")
        ->type_name("FILE");
    // Read as a double, so fractions work: 1.5 stops the run after a second and a half.
    ws->add_option("--seconds", feed.seconds,
                   "Stop after this many seconds (default: until SIGINT/SIGTERM)")
        ->type_name("S");

    // A struct of its own, since each command's options are bound to their own variables; only the
    // one belonging to the parsed command is used.
    quorvane::tap::FeedOptions quic_feed;
    auto* quic =
        app.add_subcommand("quic",
                           "Subscribe over QUIC and print every record as a JSON line (API "
                           "key from QUORVANE_API_KEY)");
    quic->add_option("url", quic_feed.url, "Relay URL, quic://host:port")
        ->type_name("URL")
        ->required();
    quic->add_option("symbol", quic_feed.symbol, "Symbol to subscribe")
        ->type_name("SYMBOL")
        ->required();
    quic->add_flag("--luld", quic_feed.luld, "Also subscribe the LULD bands");
    quic->add_option("--record", quic_feed.record,
                     "Also record every message the relay sends to this file (see README)")
        ->type_name("FILE");
    quic->add_option("--seconds", quic_feed.seconds,
                     "Stop after this many seconds (default: until SIGINT/SIGTERM)")
        ->type_name("S");

    quorvane::tap::TunnelOptions tunnel_options;
    auto* tunnel = app.add_subcommand(
        "tunnel",
        "Open the tunnel's local listener and carry its TCP connections to a relay service (API "
        "key from QUORVANE_API_KEY); prints {\"listening\":\"127.0.0.1:PORT\"}. Any local "
        "process may connect, since serving other programs is what it is for (the desktop "
        "program's own tunnel carries its own connections only)");
    tunnel->add_option("url", tunnel_options.url, "Tunnel URL, quic://host:port")
        ->type_name("URL")
        ->required();
    // capture_default_str() copies the value the field holds at this moment into the help text, so
    // a default has to be set before this call.
    tunnel->add_option("--service", tunnel_options.service, "Service behind the relay")
        ->type_name("NAME")
        ->capture_default_str();
    tunnel
        ->add_option("--seconds", tunnel_options.seconds,
                     "Stop after this many seconds (default: until SIGINT/SIGTERM)")
        ->type_name("S");

    quorvane::tap::IbkrOptions ibkr_options;
    auto* ibkr = app.add_subcommand(
        "ibkr",
        "Run a session's broker side against a gateway and print every record as a JSON line");
    // HOST:PORT is only a label in the help. The shape is checked in run_ibkr, which is why a bad
    // address ends with status 1 and not with one of CLI11's codes.
    ibkr->add_option("address", ibkr_options.address, "Gateway address")
        ->type_name("HOST:PORT")
        ->required();
    ibkr->add_option("symbol", ibkr_options.symbol, "Symbol to subscribe")
        ->type_name("SYMBOL")
        ->required();
    ibkr->add_option("--rows", ibkr_options.rows, "Depth rows to request")
        ->type_name("N")
        ->capture_default_str();
    ibkr->add_option("--client-id", ibkr_options.client_id, "First client id to try")
        ->type_name("N")
        ->capture_default_str();
    ibkr->add_option("--seconds", ibkr_options.seconds,
                     "Stop after this many seconds (default: until SIGINT/SIGTERM)")
        ->type_name("S");

    // Returns from main on a parse error, and also after --help or --version, which CLI11 reports
    // the same way but with status 0. Everything above must be registered by now, and nothing
    // below runs unless the parse succeeded.
    CLI11_PARSE(app, argc, argv);

    // Both forms of decode set parsed(), so the recording has to be tested first; otherwise the
    // plain decoder would run and ignore it.
    if (decode->parsed() && recording)
        return quorvane::tap::run_decode_recording(*recording, std::cout, std::cerr);
    if (decode->parsed()) return quorvane::tap::run_decode(std::cin, std::cout, std::cerr, framed);
    if (ws->parsed()) return quorvane::tap::run_ws(feed);
    if (quic->parsed()) return quorvane::tap::run_quic(quic_feed);
    if (tunnel->parsed()) return quorvane::tap::run_tunnel(tunnel_options);
    if (ibkr->parsed()) return quorvane::tap::run_ibkr(ibkr_options);
    return 0;
}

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

int main(int argc, char** argv) {
    quorvane::log::init(quorvane::log::Output::Stderr);

    CLI::App app{"Inspect marlowick relay feeds: decode envelopes, watch a live feed.",
                 "quorvane-tap"};
    app.set_version_flag("--version", std::string(quorvane::version::BUILD));
    app.require_subcommand(1);

    auto* decode = app.add_subcommand(
        "decode",
        "Decode relay envelopes to JSON lines: one hex-encoded envelope per stdin line, a "
        "file of length-prefixed envelopes, or a recording");
    std::optional<std::string> framed;
    auto* framed_opt = decode->add_option(
        "--framed", framed, "File of envelopes, each preceded by a 4-byte big-endian length");
    std::optional<std::string> recording;
    decode
        ->add_option("--recording", recording,
                     "A recording (quorvane-tap --record): every entry with its time offset")
        ->excludes(framed_opt);

    quorvane::tap::FeedOptions feed;
    auto* ws = app.add_subcommand("ws",
                                  "Subscribe over WebSocket and print every record as a JSON line "
                                  "(API key from QUORVANE_API_KEY)");
    ws->add_option("url", feed.url, "Relay URL, ws:// or wss://")->required();
    ws->add_option("symbol", feed.symbol, "Symbol to subscribe")->required();
    ws->add_flag("--luld", feed.luld, "Also subscribe the LULD bands");
    ws->add_option("--record", feed.record,
                   "Also record every message the relay sends to this file (see README)");
    ws->add_option("--seconds", feed.seconds,
                   "Stop after this many seconds (default: until SIGINT/SIGTERM)");

    quorvane::tap::FeedOptions quic_feed;
    auto* quic =
        app.add_subcommand("quic",
                           "Subscribe over QUIC and print every record as a JSON line (API "
                           "key from QUORVANE_API_KEY)");
    quic->add_option("url", quic_feed.url, "Relay URL, quic://host:port")->required();
    quic->add_option("symbol", quic_feed.symbol, "Symbol to subscribe")->required();
    quic->add_flag("--luld", quic_feed.luld, "Also subscribe the LULD bands");
    quic->add_option("--record", quic_feed.record,
                     "Also record every message the relay sends to this file (see README)");
    quic->add_option("--seconds", quic_feed.seconds,
                     "Stop after this many seconds (default: until SIGINT/SIGTERM)");

    quorvane::tap::TunnelOptions tunnel_options;
    auto* tunnel = app.add_subcommand(
        "tunnel",
        "Open the tunnel's local listener and carry its TCP connections to a relay service (API "
        "key from QUORVANE_API_KEY); prints {\"listening\":\"127.0.0.1:PORT\"}. Any local "
        "process may connect, since serving other programs is what it is for (the desktop "
        "program's own tunnel carries its own connections only)");
    tunnel->add_option("url", tunnel_options.url, "Tunnel URL, quic://host:port")->required();
    tunnel->add_option("--service", tunnel_options.service, "Service behind the relay")
        ->capture_default_str();
    tunnel->add_option("--seconds", tunnel_options.seconds,
                       "Stop after this many seconds (default: until SIGINT/SIGTERM)");

    quorvane::tap::IbkrOptions ibkr_options;
    auto* ibkr = app.add_subcommand(
        "ibkr",
        "Run a session's broker side against a gateway and print every record as a JSON line");
    ibkr->add_option("address", ibkr_options.address, "Gateway HOST:PORT")->required();
    ibkr->add_option("symbol", ibkr_options.symbol, "Symbol to subscribe")->required();
    ibkr->add_option("--rows", ibkr_options.rows, "Depth rows to request")->capture_default_str();
    ibkr->add_option("--client-id", ibkr_options.client_id, "First client id to try")
        ->capture_default_str();
    ibkr->add_option("--seconds", ibkr_options.seconds,
                     "Stop after this many seconds (default: until SIGINT/SIGTERM)");

    CLI11_PARSE(app, argc, argv);

    if (decode->parsed() && recording)
        return quorvane::tap::run_decode_recording(*recording, std::cout, std::cerr);
    if (decode->parsed()) return quorvane::tap::run_decode(std::cin, std::cout, std::cerr, framed);
    if (ws->parsed()) return quorvane::tap::run_ws(feed);
    if (quic->parsed()) return quorvane::tap::run_quic(quic_feed);
    if (tunnel->parsed()) return quorvane::tap::run_tunnel(tunnel_options);
    if (ibkr->parsed()) return quorvane::tap::run_ibkr(ibkr_options);
    return 0;
}

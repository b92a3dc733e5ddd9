// quorvane-relay-sim: a relay for tests and demos, on loopback.
#include "quorvane/devkit/relay_sim.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/devkit/test_pki.hpp"
#include "quorvane/version.hpp"
#include "run_until.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace {

// Returns nullopt when the file cannot be opened. A file that opens but is empty gives an empty
// string, so callers that test the optional do not notice it. Binary mode keeps the bytes as they
// are.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The folder of the throw-away CA, made when missing; one this program makes is its user's alone
// (it holds the server's private key).
bool make_pki_dir(const std::string& dir, std::string& why) {
    namespace fs = std::filesystem;
    // The error_code overloads report trouble through ec instead of throwing, so the caller can
    // log the reason and end with status 1.
    std::error_code ec;
    // A folder that is already there is accepted as it stands, and its permissions are left alone.
    if (fs::is_directory(dir, ec)) return true;
    // create_directories also returns false, with ec clear, when it made nothing. The return value
    // is therefore tested too, and the message falls back to "not a folder" when ec has no text to
    // give.
    if (!fs::create_directories(dir, ec) || ec) {
        why = "cannot create " + dir + ": " + (ec ? ec.message() : "not a folder");
        return false;
    }
    // Replacing the mode asks for exactly 0700 whatever the umask left. It applies to the last
    // folder of the path only: for a/b/c, the folders a and b keep the mode they were created
    // with. The caller writes the key files after this.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return true;
}

constexpr const char* HELP_FOOTER =
    "It prints its URLs on standard output (WebSocket, then QUIC and tunnel when served), logs to\n"
    "standard error and serves until SIGINT or SIGTERM.\n"
    "\n"
    "Exit status:\n"
    "  0        it has stopped on SIGINT or SIGTERM; also after --help and --version\n"
    "  1        it cannot start: a port it cannot listen on; a certificate, key or recording it\n"
    "           cannot read; a --self-signed DIR it cannot make or write; a --tunnel-service or\n"
    "           --seq-script it cannot use\n"
    "  100-127  the command line is not understood (CLI11's codes, e.g. 104 a value that is not a\n"
    "           number, 109 an unknown option)";

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane;
    // Standard output is kept for the URLs, which callers read line by line, so log lines must not
    // mix with them.
    log::init(log::Output::Stderr);
    auto& lg = log::target("quorvane::relay_sim");

    relay_sim::Config cfg;
    std::string cert_file, key_file, self_signed_dir, seq_script;
    CLI::App app{"A marlowick relay simulator on loopback: WebSocket at /api/ws/l2.",
                 "quorvane-relay-sim"};
    app.set_version_flag("--version", std::string(version::BUILD));
    app.footer(HELP_FOOTER);
    app.add_option("--bind", cfg.bind_address, "Address to listen on")
        ->type_name("ADDRESS")
        ->capture_default_str();
    app.add_option("--ws-port", cfg.ws_port, "WebSocket port (0: any free port)")
        ->type_name("PORT")
        ->capture_default_str();
    app.add_option("--tls-cert", cert_file, "PEM certificate chain: serve wss")->type_name("FILE");
    app.add_option("--tls-key", key_file, "PEM private key for --tls-cert")->type_name("FILE");
    app.add_option("--self-signed", self_signed_dir,
                   "Make a throw-away CA and certificate in DIR (ca.pem, server.pem, server.key; "
                   "DIR is made when missing) and serve wss")
        ->type_name("DIR");
    app.add_option("--api-key", cfg.api_key, "Require this api_key query value")->type_name("KEY");
    app.add_option("--seed", cfg.seed, "Market seed")->type_name("N")->capture_default_str();
    app.add_option("--rate", cfg.rate,
                   "Data messages per second per connection (0: as fast as possible)")
        ->type_name("N")
        ->capture_default_str();
    // The leading "!" makes this a negative flag: giving --no-trades stores false in with_trades,
    // and leaving it out keeps the default from Config. --no-snapshot below works the same way.
    app.add_flag("!--no-trades", cfg.with_trades, "Depth changes only");
    app.add_flag("!--no-snapshot", cfg.send_snapshot, "No snapshot after subscribe");
    app.add_option("--depth-status", cfg.depth_status,
                   "Send this depth_status text after subscribe")
        ->type_name("TEXT");
    app.add_option("--ping-interval-ms", cfg.ping_interval_ms, "Ping keep-alive interval (0: off)")
        ->type_name("MS");
    app.add_option("--close-after", cfg.close_after,
                   "Fault: close each connection after N messages")
        ->type_name("N");
    app.add_option("--skip-seq-every", cfg.skip_seq_every,
                   "Fault: skip two sequence numbers every N messages")
        ->type_name("N");
    app.add_option("--bad-frame-every", cfg.bad_frame_every,
                   "Fault: an undecodable binary frame every N messages")
        ->type_name("N");
    app.add_option("--unknown-text-every", cfg.unknown_text_every,
                   "Fault: an unknown text frame every N messages")
        ->type_name("N");
    app.add_option("--status-text-every", cfg.status_text_every,
                   "A Status text frame every N messages")
        ->type_name("N");
    app.add_option("--stall-after", cfg.stall_after, "Fault: send nothing more after N messages")
        ->type_name("N");
    app.add_option("--stall-for-ms", cfg.stall_for_ms,
                   "With --stall-after: stay quiet this long, then carry on (0: for good)")
        ->type_name("MS");
    app.add_option("--seq-script", seq_script, "Comma-separated seq numbers for the first messages")
        ->type_name("N,N,...");
    app.add_flag(
        "--batch-writes", cfg.batch_writes,
        "Throughput mode: write data frames in batches (the close handshake is not clean)");
    // Port 0 is a valid request for any free port, so the number alone cannot tell whether QUIC is
    // wanted. The each() callback sets quic when the option is given. With "--quic-port 0" quic is
    // true and the port 0; without the option quic stays false and cfg.quic_port is not touched.
    std::uint16_t quic_port = 0;
    bool quic = false;
    app.add_option("--quic-port", quic_port,
                   "Also serve QUIC (ALPN marlowick-l2) on this UDP port (0: any)")
        ->type_name("PORT")
        ->each([&](const std::string&) { quic = true; });
    app.add_flag("--quic-refuse-auth", cfg.quic_refuse_auth, "Fault: refuse every QUIC auth line");
    app.add_flag("--quic-oversize-stream", cfg.quic_oversize_stream,
                 "Fault: first a QUIC stream announcing 1,000,001 bytes");
    app.add_flag("--quic-cut-prefix", cfg.quic_cut_prefix,
                 "Fault: first a QUIC stream cut inside its length prefix");
    app.add_flag("--quic-streams-only", cfg.quic_streams_only,
                 "Send QUIC row changes on unidirectional streams instead of datagrams");
    // The same pairing as for QUIC: the flag records that the option was given, since 0 is a valid
    // port.
    std::uint16_t tunnel_port = 0;
    bool tunnel = false;
    std::vector<std::string> services;
    app.add_option("--tunnel-port", tunnel_port,
                   "Also serve the tunnel (ALPN marlowick-tunnel) on this UDP port (0: any)")
        ->type_name("PORT")
        ->each([&](const std::string&) { tunnel = true; });
    app.add_option("--tunnel-service", services,
                   "A tunnel back end (repeatable), e.g. ibkr=127.0.0.1:4002")
        ->type_name("NAME=HOST:PORT");
    app.add_flag("--tunnel-refuse-auth", cfg.tunnel_refuse_auth,
                 "Fault: refuse every tunnel auth line");
    app.add_flag("--tunnel-refuse-service", cfg.tunnel_refuse_service,
                 "Fault: answer service lines without the quoted connected");
    app.add_flag("--tunnel-stall-reply", cfg.tunnel_stall_reply,
                 "Fault: never answer a service line");
    app.add_flag("--tunnel-stall-auth", cfg.tunnel_stall_auth,
                 "Fault: never answer the auth line of a tunnel connection");
    app.add_option("--tunnel-close-after-ms", cfg.tunnel_close_after_ms,
                   "Fault: close each tunnel connection this long after its auth")
        ->type_name("MS");
    std::string replay_file;
    double speed = 1.0;
    bool loop = false;
    app.add_option("--replay", replay_file,
                   "Serve this recording (quorvane-tap --record) to every subscriber instead of "
                   "the simulated market, at its recorded pace")
        ->type_name("FILE");
    app.add_option("--speed", speed, "Replay speed factor (2: twice as fast)")
        ->type_name("X")
        ->capture_default_str();
    app.add_flag("--loop", loop, "Start the replay again when it ends");
    // This returns from main on --help, --version or a parse error, with CLI11's code. The checks
    // below run after parsing and report their own errors with status 1, so a malformed
    // --tunnel-service or --seq-script gives 1 and not a code from 100 up.
    CLI11_PARSE(app, argc, argv);

    // The recording is loaded before anything listens, so an unreadable one ends the program
    // before a URL is printed. speed and loop are read only here and have no effect without
    // --replay.
    if (!replay_file.empty()) {
        auto replay = relay_sim::load_replay(replay_file, speed, loop);
        if (!replay) {
            lg.error("{}", replay.error().text);
            return 1;
        }
        cfg.replay = std::move(*replay);
    }

    for (const auto& s : services) {
        const auto eq = s.find('=');
        if (eq == std::string::npos || eq == 0) {
            lg.error("--tunnel-service wants NAME=HOST:PORT, got {}", s);
            return 1;
        }
        cfg.tunnel_services[s.substr(0, eq)] = s.substr(eq + 1);
    }
    if (tunnel) cfg.tunnel_port = tunnel_port;

    if (!seq_script.empty()) {
        std::stringstream ss(seq_script);
        // The items keep their order, and repeated or falling numbers are accepted, so "5,7,7,6"
        // plays as written. An empty item in the middle, as in "5,,7", is refused below, while a
        // single trailing comma adds no item.
        for (std::string item; std::getline(ss, item, ',');) {
            std::uint64_t seq = 0;
            const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), seq);
            // from_chars stops at the first character it cannot use, so the end pointer must be
            // checked as well: "12x" parses as 12 but leaves "x" over. A sign, a leading space or
            // a number beyond 64 bits is refused too.
            if (ec != std::errc() || end != item.data() + item.size() || item.empty()) {
                lg.error("--seq-script wants comma-separated numbers, got {}", seq_script);
                return 1;
            }
            cfg.seq_script.push_back(seq);
        }
    }
    // --self-signed takes precedence: when it is given, --tls-cert and --tls-key are not looked
    // at.
    if (!self_signed_dir.empty()) {
        if (std::string why; !make_pki_dir(self_signed_dir, why)) {
            lg.error("--self-signed: {}", why);
            return 1;
        }
        auto pki = devkit::make_test_pki();
        if (!pki) {
            lg.error("{}", pki.error().text);
            return 1;
        }
        // The files in DIR and the certificate and key served below come from the same pki object,
        // so a client given ca.pem from DIR is checking against the CA of this very run.
        if (auto w = devkit::write_test_pki(*pki, self_signed_dir); !w) {
            lg.error("{}", w.error().text);
            return 1;
        }
        cfg.tls_cert_pem = pki->server_cert_pem;
        cfg.tls_key_pem = pki->server_key_pem;
    } else if (!cert_file.empty() || !key_file.empty()) {
        // Giving either option leads here, but both files are needed. If one option is left out
        // its path is empty, read_file cannot open it, and the program ends with status 1 instead
        // of serving without TLS.
        cfg.tls_cert_pem = read_file(cert_file);
        cfg.tls_key_pem = read_file(key_file);
        if (!cfg.tls_cert_pem || !cfg.tls_key_pem) {
            lg.error("cannot read --tls-cert/--tls-key");
            return 1;
        }
    }

    if (quic) cfg.quic_port = quic_port;

    rt::Runtime runtime(1);
    // cfg has to be complete by this point, since nothing below changes it. sim is declared after
    // runtime and so is destroyed before it.
    auto sim = relay_sim::RelaySim::start(runtime.executor(), cfg);
    if (!sim) {
        lg.error("{}", sim.error().text);
        return 1;
    }
    // The order of the lines is fixed, WebSocket first, but the other two appear only when asked
    // for: with --tunnel-port alone, the second line is the tunnel's. Each std::endl flushes, so a
    // reader on a pipe can connect while the program goes on serving.
    std::cout << (*sim)->ws_url() << std::endl;
    if (quic) std::cout << (*sim)->quic_url() << std::endl;
    if (tunnel) std::cout << (*sim)->tunnel_url() << std::endl;

    return tools::serve_until_signal(runtime, lg, [&] {
        (*sim)->stop();
        // Only the pointer held by sim is cleared here, so stop() has to be called before it and
        // (*sim) must not be used afterwards.
        sim->reset();
    });
}

// quorvane-gateway-sim: a broker gateway stand-in for tests and demos, on loopback.
#include "quorvane/devkit/gateway_sim.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/version.hpp"
#include "run_until.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

constexpr const char* HELP_FOOTER =
    "It prints its address, 127.0.0.1:PORT, on standard output, logs to standard error and serves\n"
    "until SIGINT or SIGTERM.\n"
    "\n"
    "Exit status:\n"
    "  0        it has stopped on SIGINT or SIGTERM; also after --help and --version\n"
    "  1        it cannot start (a port it cannot listen on)\n"
    "  100-127  the command line is not understood (CLI11's codes, e.g. 104 a value that is not a\n"
    "           number, 105 a value out of range, 109 an unknown option)";

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane;
    // Standard output carries one line, the address, for a calling program to read, so the log has
    // to stay on standard error.
    log::init(log::Output::Stderr);
    auto& lg = log::target("quorvane::gateway_sim");

    gateway_sim::Config cfg;
    std::vector<std::int64_t> ids_in_use;
    CLI::App app{
        "A broker gateway stand-in on loopback: the gateway's socket protocol with a "
        "synthetic market.",
        "quorvane-gateway-sim"};
    app.set_version_flag("--version", std::string(version::BUILD));
    app.footer(HELP_FOOTER);
    app.add_option("--bind", cfg.bind_address, "Address to listen on")
        ->type_name("ADDRESS")
        ->capture_default_str();
    app.add_option("--port", cfg.port, "TCP port (0: any free port)")
        ->type_name("PORT")
        ->capture_default_str();
    app.add_option("--seed", cfg.seed, "Market seed")->type_name("N")->capture_default_str();
    app.add_option("--rate", cfg.rate,
                   "Data messages per second per connection (0: as fast as "
                   "possible)")
        ->type_name("N")
        ->capture_default_str();
    // The range check runs while parsing and includes both bounds. A value outside them ends the
    // program with CLI11's 105 before any socket is opened.
    app.add_option("--server-version", cfg.server_version, "Highest version to agree to")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(gateway_sim::kMinVersion, gateway_sim::kMaxVersion));
    app.add_flag("--plain-rows", cfg.plain_rows, "Depth rows without a market maker");
    // The delimiter splits one argument into several ids: "3,7" becomes the two entries 3 and 7.
    // They are collected in a local vector and moved over to cfg after the parse.
    app.add_option("--ids-in-use", ids_in_use,
                   "Fault: client ids answered with error 326 (comma-separated)")
        ->type_name("N,N,...")
        ->delimiter(',');
    app.add_flag("--close-in-handshake", cfg.close_in_handshake,
                 "Fault: close the socket right after START_API");
    app.add_flag("--silent", cfg.silent,
                 "Fault: accept connections and never answer (as a gateway whose 'accept "
                 "incoming connection?' dialog waits)");
    app.add_flag("--silent-contract-details", cfg.silent_contract_details,
                 "Fault: never answer contract-details requests");
    app.add_option("--depth-reset-after", cfg.depth_reset_after,
                   "Fault: every N depth rows, error 317 (depth reset) and then the whole book "
                   "afresh")
        ->type_name("N");
    app.add_option("--depth-error", cfg.depth_error,
                   "Fault: answer depth requests with this error code")
        ->type_name("CODE");
    app.add_flag("--unknown-symbol", cfg.unknown_symbol,
                 "Fault: contract details find nothing (error 200)");
    app.add_option("--end-after", cfg.end_after,
                   "Fault: close each connection after N data messages")
        ->type_name("N");
    // On --help, --version or a parse error this macro returns from main with CLI11's own exit
    // code, so the code below runs only with a command line that was understood.
    CLI11_PARSE(app, argc, argv);
    cfg.ids_in_use.insert(ids_in_use.begin(), ids_in_use.end());

    // The runtime is declared before the simulator that uses its executor, so at the end of main
    // it is destroyed after it.
    rt::Runtime runtime(1);
    auto sim = gateway_sim::GatewaySim::start(runtime.executor(), cfg);
    if (!sim) {
        lg.error("{}", sim.error().text);
        return 1;
    }
    // The port is asked of the running simulator, not taken from cfg, because with --port 0 the
    // number is known only once it listens. std::endl flushes, so a program reading through a pipe
    // gets the address at once and not when this one ends.
    std::cout << "127.0.0.1:" << (*sim)->port() << std::endl;

    return tools::serve_until_signal(runtime, lg, [&] {
        (*sim)->stop();
        // This empties the pointer inside the result, not the result itself: sim still tests as
        // true afterwards, but (*sim) is null. That is why stop() has to come first and nothing
        // may use the simulator after this.
        sim->reset();
    });
}

// quorvane-tap tunnel, run as a program against an in-process simulator with an echo back end.
#include "quorvane/devkit/echo_backend.hpp"
#include "quorvane/devkit/relay_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorvane::tap {
namespace {

using namespace quorvane::testing;

// Called on the error file only after pclose, when the tap has exited and written everything.
std::string read_all(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One line on standard output as soon as the listener is bound, connections carried while it
// runs, and at the end a clean shutdown of the tunnel: code 0, "shutdown", exit status 0.
TEST(TapTunnel, PrintsTheListenerCarriesConnectionsAndShutsDown) {
    rt::Runtime rt(2);
    LoopbackPki pki;
    // The reply expected below is the sent text followed by this "END".
    devkit::EchoBackend backend(rt.executor(), "END");
    relay_sim::Config cfg;
    cfg.tls_cert_pem = pki.pki.server_cert_pem;
    cfg.tls_key_pem = pki.pki.server_key_pem;
    cfg.api_key = "tap-key";
    cfg.tunnel_port = 0;
    // "ibkr" is also the default service in TunnelOptions, and the command line below names no
    // other.
    cfg.tunnel_services["ibkr"] = backend.address();
    auto sim = relay_sim::RelaySim::start(rt.executor(), cfg);
    ASSERT_TRUE(sim) << sim.error().text;

    const std::string dir = ::testing::TempDir();
    const std::string ca = dir + "tap_tunnel_ca.pem";
    std::ofstream(ca) << pki.pki.ca_cert_pem;
    const std::string err_path = dir + "tap_tunnel_err.txt";
    // Standard error goes to a file so that the pipe carries standard output alone and its first
    // line can be read while the tap is still running.
    const std::string cmd = "SSL_CERT_FILE=" + ca + " QUORVANE_API_KEY=tap-key " +
                            QUORVANE_TAP_PATH + " tunnel " + (*sim)->tunnel_url() +
                            " --seconds 2 2>" + err_path;
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[512];
    std::vector<std::string> lines;
    // Blocks until the tap has printed its listener, so the port is known to be bound before
    // anything connects to it.
    ASSERT_NE(std::fgets(buf, sizeof buf, out), nullptr);
    lines.emplace_back(buf);
    const auto first = nlohmann::json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(first.is_object()) << lines[0];
    const std::string listening = first.value("listening", "");
    ASSERT_TRUE(listening.starts_with("127.0.0.1:")) << lines[0];
    // Rebuilding the object with this single key and comparing the text also rejects extra fields
    // or different spacing.
    const nlohmann::json expected = {{"listening", listening}};
    EXPECT_EQ(lines[0], expected.dump() + "\n");

    const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(10)));
    // This exchange has to fit within the tap's two-second run, since the listener goes away with
    // it.
    EXPECT_EQ(exchange(port, "through the tap").received, "through the tapEND");

    while (std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
    const int status = ::pclose(out);
    const std::string err = read_all(err_path);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(lines.size(), 1u) << "only the listener line on standard output";
    EXPECT_NE(err.find("INFO quorvane::tunnel_client: Tunnel listener bound on " + listening),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Tunnel accept loop shutting down"), std::string::npos) << err;
    // The key reached the tap through its environment and must not show up in its log.
    EXPECT_EQ(err.find("tap-key"), std::string::npos) << err;
    // Polled, because the simulator may note the close a little after the tap has exited. The list
    // must hold exactly this one reason, so a second connection would fail too.
    EXPECT_TRUE(eventually([&] {
        const auto reasons = (*sim)->tunnel_close_reasons();
        return reasons == std::vector<std::string>{"closed by peer: application error 0: shutdown"};
    }));
}

}  // namespace
}  // namespace quorvane::tap

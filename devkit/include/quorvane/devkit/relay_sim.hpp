#pragma once
// A real relay endpoint on loopback for tests and demos: the relay's WebSocket protocol at
// /api/ws/l2 (ws, or wss with a given certificate), its QUIC protocol, its tunnel endpoint, a
// deterministic market per subscription, and switches that make it misbehave on purpose.
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/recording.hpp"
#include "quorvane/core/result.hpp"
#include "quorvane/rt/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::relay_sim {

// A recording ready for replay (load_replay), shared by every connection that plays it. Each
// connection reads the file itself, entry by entry: nothing of it is held in memory but its
// catalog.
struct Replay {
    std::string path;
    recording::Catalog catalog;
    double speed = 1.0;  // 2: twice as fast as recorded
    bool loop = false;   // start again at the end
};

// Reads a recording through once. A file that is not a recording, or of an unknown version, is
// refused, and so is a speed outside 0.1 to 100; one cut short gives its whole entries and says
// where it was cut.
Result<std::shared_ptr<const Replay>> load_replay(const std::string& path, double speed, bool loop);

struct Config {
    std::string bind_address = "127.0.0.1";
    std::uint16_t ws_port = 0;                // 0: any free port
    std::optional<std::string> tls_cert_pem;  // with tls_key_pem: serve wss
    std::optional<std::string> tls_key_pem;
    std::optional<std::string> api_key;  // required as the api_key query value when set
    std::uint64_t seed = 1;
    double rate = 1000;  // data messages per second; 0 = as fast as the socket takes them
    bool send_snapshot = true;
    bool send_contract_info = true;
    std::optional<std::string> depth_status;  // a depth_status message after subscribe
    bool with_trades = true;                  // trades and rt_volume among the updates
    std::uint64_t seq_stride = 1'000'000;     // connection k starts at seq 1 + k * stride
    std::vector<std::uint64_t> seq_script;    // explicit seq numbers for the first messages
    // Fault switches (0 = off)
    std::uint64_t close_after = 0;         // close the connection after N data messages
    std::uint64_t skip_seq_every = 0;      // every N messages, skip two sequence numbers
    std::uint64_t bad_frame_every = 0;     // an undecodable binary frame every N messages
    std::uint64_t unknown_text_every = 0;  // an unknown text frame every N messages
    std::uint64_t status_text_every = 0;   // a Status text frame every N messages
    std::uint64_t stall_after = 0;         // send nothing more (stay connected) after N messages
    std::uint32_t stall_for_ms = 0;        // ... for this long, then carry on (0: for good)
    std::uint32_t ping_interval_ms = 0;    // "Ping" keep-alive texts (and ping frames)
    // A subscribe on a connection already subscribed is answered with a fresh snapshot (a real
    // relay may or may not do so); this switch makes the simulator ignore it.
    bool ignore_resubscribe = false;
    // Every envelope a connection sends, as it goes: for benchmarks that hold a client's book
    // against the relay's. Called on the connection's strand.
    std::function<void(std::uint64_t connection, const L2Envelope&)> observe;
    // Throughput mode: plain data frames are written in batches beneath the WebSocket layer, one
    // socket write for many. Only for throughput measurements: the WebSocket layer may then answer
    // a client's Close frame while a batch is being written, so the close handshake is not clean.
    bool batch_writes = false;
    // QUIC endpoint (ALPN "marlowick-l2", needs the TLS certificate): row changes and the rest as
    // datagrams, snapshots and company details on length-prefixed unidirectional streams.
    std::optional<std::uint16_t> quic_port;  // 0: any free port
    bool quic_refuse_auth = false;           // answer every auth line with a refusal
    bool quic_oversize_stream = false;       // first, a stream announcing 1,000,001 bytes
    bool quic_cut_prefix = false;            // first, a stream that ends after 2 prefix bytes
    bool quic_streams_only = false;          // row changes on streams too (no datagrams)
    // Tunnel endpoint (ALPN "marlowick-tunnel", needs the TLS certificate, checks api_key when
    // set): each stream's service line names a TCP back end, whose bytes then flow both ways.
    std::optional<std::uint16_t> tunnel_port;            // 0: any free port
    std::map<std::string, std::string> tunnel_services;  // name -> "host:port"
    bool tunnel_refuse_auth = false;                     // answer every auth line with a refusal
    bool tunnel_refuse_service = false;                  // reply without the quoted connected
    bool tunnel_stall_reply = false;                     // never answer a service line
    bool tunnel_stall_auth = false;                      // never answer the auth line
    std::uint32_t tunnel_close_after_ms = 0;             // close each connection N ms after auth
    std::size_t tunnel_reply_bytes = 0;  // pad the connected reply to N bytes before its line feed
    // Replay mode: every subscription is served this recording instead of the market.
    std::shared_ptr<const Replay> replay;
};

struct Stats {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> subscribes{0};
    std::atomic<std::uint64_t> resubscribes{0};  // subscribes on a connection already subscribed
    std::atomic<std::uint64_t> luld_subscribes{0};
    std::atomic<std::uint64_t> data_messages{0};   // envelopes sent
    std::atomic<std::uint64_t> pings_sent{0};      // "Ping" texts
    std::atomic<std::uint64_t> pongs_received{0};  // {"action":"pong"} answers
    std::atomic<std::uint64_t> pong_frames{0};     // answers to ping frames
    std::atomic<std::uint64_t> close_frames{0};    // Close frames sent by clients
    std::atomic<std::uint64_t> unknown_controls{0};
    std::atomic<std::uint64_t> tunnel_connections{0};
    std::atomic<std::uint64_t> tunnel_auths{0};    // accepted auth lines
    std::atomic<std::uint64_t> tunnel_streams{0};  // service lines received
};

class RelaySim {
  public:
    // Binds at once; serves on the given executor until stop().
    static Result<std::unique_ptr<RelaySim>> start(rt::Executor ex, Config config);
    ~RelaySim();

    std::uint16_t ws_port() const;
    std::uint16_t quic_port() const;
    std::string quic_url() const;    // quic://127.0.0.1:PORT
    std::string ws_url() const;      // ws(s)://127.0.0.1:PORT/api/ws/l2
    std::string tunnel_url() const;  // quic://127.0.0.1:PORT of the tunnel endpoint
    const Stats& stats() const;
    // The TLS server name each wss client sent, in order ("" for none).
    std::vector<std::string> tls_server_names() const;
    // Every service line received on the tunnel endpoint, with its line feed, in order.
    std::vector<std::string> tunnel_service_lines() const;
    // How each tunnel connection ended, in order, e.g. "closed by peer: application error 0: x".
    std::vector<std::string> tunnel_close_reasons() const;
    // Stops serving and waits (up to 5 s) until every session has unwound. Not from a thread of
    // the runtime it serves on.
    void stop();

    struct Impl;

  private:
    explicit RelaySim(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::relay_sim

#include "feed_command.hpp"

#include "drain.hpp"
#include "run_until.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/net/url.hpp"
#include "quorvane/source/start_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

namespace quorvane::tap {
namespace {

namespace asio = boost::asio;

int run_feed(const FeedOptions& options, FeedProtocol protocol) {
    rt::Runtime runtime(2);
    auto ex = runtime.executor();

    source::FeedSettings settings;
    settings.symbol = options.symbol;
    settings.ws_url = settings.quic_url = options.url;
    settings.luld_enabled = options.luld;
    if (const char* key = std::getenv("QUORVANE_API_KEY"); key != nullptr && *key != '\0') {
        // Over WebSocket the key travels in the URL; over QUIC in the auth line.
        settings.api_key = key;
        settings.ws_url = append_api_key(std::move(settings.ws_url), key);
    }
    feed::RecorderPtr recorder;
    if (options.record) {
        auto opened = feed::Recorder::open(*options.record);
        if (!opened) {
            log::target("quorvane_tap").error("{}", opened.error().text);
            runtime.shutdown();
            return 1;
        }
        recorder = std::move(*opened);
        settings.recorder = recorder;
    }
    auto [stop_tx, stop_rx] = rt::stop_signal(ex);
    // The relay clients start at once; the receivers come back before anything connects.
    auto started = asio::co_spawn(ex,
                                  source::start_feed(protocol, std::move(settings), stop_rx,
                                                     {runtime.net_executor(), ex}),
                                  asio::use_future)
                       .get();
    if (started.error) {
        log::target("quorvane_tap").error("{}", *started.error);
        runtime.shutdown();
        return 1;
    }
    auto drains = drain_feed(ex, std::move(started.receivers));

    // Whichever comes first: a signal, the time limit, or the client ending on its own (its
    // channels then end, and with them the drains).
    tools::RunUntil until(ex, options.seconds);
    until.or_when_done(drains.front());
    until.wait();
    stop_tx.send(true);
    join_drains(ex, std::move(drains));
    until.finish();
    (void)started.tasks.stop_for(std::chrono::seconds(5));
    runtime.shutdown();
    // A recording asked for and not made whole is a failure of the command, however the feed went.
    if (recorder) {
        recorder->flush();
        if (auto failure = recorder->failure()) {
            log::target("quorvane_tap").error("{} ({})", *failure, recorder->path());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int run_ws(const FeedOptions& options) {
    return run_feed(options, FeedProtocol::WebSocket);
}
int run_quic(const FeedOptions& options) {
    return run_feed(options, FeedProtocol::Quic);
}

}  // namespace quorvane::tap

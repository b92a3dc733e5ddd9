#include "replay.hpp"

#include "quorvane/core/log.hpp"
#include "quorvane/rt/deadline.hpp"
#include "session.hpp"
#include "tasks.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

spdlog::logger& replay_log() {
    static spdlog::logger& l = log::target("quorvane_gui::replay");
    return l;
}

// The page hears of the replay at most this often.
constexpr std::chrono::milliseconds kStatusEvery{100};

Json session_payload(const recording::Catalog::Session& s) {
    Json j = Json::object();
    j["symbol"] = s.symbol;
    j["transport"] = std::string(protocol_name(s.transport));
    j["duration_ms"] = (s.last_offset_us - s.first_offset_us) / 1000;
    return j;
}

// "replay-status" whenever something the page shows has changed, at most every kStatusEvery.
asio::awaitable<void> replay_status_background(AppHandle app, std::shared_ptr<ReplayRun> run,
                                               rt::StopSignal stop) {
    std::string last;
    for (;;) {
        std::string now = replay_payload(*run).dump();
        if (now != last) {
            app->emit_text("replay-status", now);
            last = std::move(now);
        }
        const auto slept =
            co_await stop.race(rt::sleep_until(std::chrono::steady_clock::now() + kStatusEvery));
        if (!slept) co_return;
    }
}

// The replay's session, from `at_us` of its time: the state there is rebuilt (book, statistics,
// volume, company, tape) and the player goes on from it.
asio::awaitable<Result<void>> replay_inner(AppHandle app, SharedState state,
                                           std::shared_ptr<ReplayRun> run, std::uint64_t at_us) {
    auto at = run->index->state_at(at_us);
    if (!at) co_return at.error();
    const std::string symbol = run->index->session().symbol;

    auto connect_guard = co_await state->connect_lock.lock();
    co_await disconnect_inner(state);
    std::optional<CompanyInfoPayload> info;
    if (at->company)
        info = CompanyInfoPayload{at->company->long_name, at->company->industry,
                                  at->company->category};
    L2Book book = at->book;
    MetricsTracker metrics = at->metrics;
    rt::StopSignal stop_rx =
        co_await begin_session(app, state, std::move(book), std::move(metrics), symbol, info);
    co_await write(state->total_volume, at->total_volume);
    co_await write(state->vwap, at->vwap);
    co_await write(state->replay, run);

    auto health = std::make_shared<feed::BookHealthReport>(run->index->session().transport);
    health->report(at->sync.health(source::recorded_time(at->offset_us)));
    co_await write(state->book_health, health);
    auto feed = source::start_replay(run->index, *at, run->control, stop_rx,
                                     {app->net_executor(), app->executor()}, health);
    co_await write(state->feed_tasks, std::move(feed.tasks));
    const std::string protocol = "replay";
    co_await finish_connect(app, state, symbol, protocol, stop_rx, std::move(feed.receivers));
    {
        // After the session's announcement, as a live session's link.
        auto tasks = co_await state->feed_tasks.lock();
        tasks->spawn(app->executor(), replay_status_background(app, run, stop_rx), "replay status");
    }
    // The page starts this point afresh: its tape is the one of this point, its company line
    // and price band the recording's.
    Json reset = replay_payload(*run);
    reset["reset"] = true;
    app->emit("replay-status", reset);
    if (info) app->emit("company-info", to_json(*info));
    if (at->luld)
        app->emit("luld-update",
                  to_json(LuldUpdatePayload{symbol, at->luld->limit_up, at->luld->limit_down}));
    for (const auto& t : at->tape)
        app->emit("trade-update", to_json(TradeUpdatePayload{t.time, t.price, t.size, t.exchange}));
    // The book of this point is drawn at the next tick, after the reset above has emptied the
    // page's statistics; paused, no entry would ever ask for that frame.
    state->depth_dirty.store(true);
    co_return Result<void>{};
}

}  // namespace

Json replay_payload(const ReplayRun& run) {
    const auto& c = run.index->catalog();
    const auto& s = run.index->session();
    Json j = Json::object();
    j["symbol"] = s.symbol;
    j["transport"] = std::string(protocol_name(s.transport));
    j["start"] = c.header.start;
    j["duration_ms"] = run.control->duration_us() / 1000;
    j["position_ms"] = run.control->position_us() / 1000;
    j["speed"] = run.control->speed();
    j["playing"] = run.control->playing();
    j["ended"] = run.control->ended();
    return j;
}

asio::awaitable<Result<Json>> open_recording(AppHandle app, SharedState state, std::string path,
                                             std::optional<std::string> symbol, double speed,
                                             bool playing) {
    auto checked = recording::checked_speed(speed);
    if (!checked) co_return checked.error();
    const std::uint64_t depth = co_await read(state->depth);
    // Reading the file through takes a moment for a long one: never on a thread the feeds need.
    auto index = source::ReplayIndex::build(path, symbol.value_or(""), depth);
    if (!index) {
        replay_log().warn("{}", index.error().text);
        co_return index.error();
    }
    auto run = std::make_shared<ReplayRun>();
    run->index = *index;
    run->control = std::make_shared<source::ReplayControl>(app->executor(), speed, playing,
                                                           (*index)->duration_us());
    const auto& c = (*index)->catalog();
    const auto& s = (*index)->session();
    replay_log().info("Opened {}: {} session(s), playing {} ({}), {:.1f} s{}", path,
                      c.sessions.size(), s.symbol, protocol_name(s.transport),
                      static_cast<double>((*index)->duration_us()) / 1e6,
                      c.cut ? "; " + *c.cut + ", played up to there" : "");
    auto started = co_await replay_inner(app, state, run, 0);
    if (!started) co_return started.error();
    Json reply = Json::object();
    reply["symbol"] = s.symbol;
    reply["transport"] = std::string(protocol_name(s.transport));
    reply["start"] = c.header.start;
    reply["duration_ms"] = (*index)->duration_us() / 1000;
    reply["session"] = (*index)->session_number();
    Json sessions = Json::array();
    for (const auto& each : c.sessions) sessions.push_back(session_payload(each));
    reply["sessions"] = std::move(sessions);
    co_return reply;
}

asio::awaitable<Result<Json>> replay_control(AppHandle app, SharedState state, std::string action,
                                             std::optional<std::uint64_t> to_ms,
                                             std::optional<double> speed) {
    auto run = co_await read(state->replay);
    if (!run) co_return make_error("No recording is open");
    if (action == "play") {
        // After the end, play means again from the start.
        if (run->control->ended()) {
            auto r = co_await replay_inner(app, state, run, 0);
            if (!r) co_return r.error();
        }
        run->control->play();
    } else if (action == "pause") {
        run->control->pause();
    } else if (action == "speed") {
        if (!speed) co_return make_error("\"speed\" needs a speed");
        if (auto set = run->control->set_speed(*speed); !set) co_return set.error();
    } else if (action == "seek") {
        if (!to_ms) co_return make_error("\"seek\" needs a time (toMs)");
        auto r = co_await replay_inner(app, state, run, *to_ms * 1000);
        if (!r) co_return r.error();
    } else {
        co_return make_error("Unknown replay action \"" + action + "\"");
    }
    co_return Json(nullptr);
}

}  // namespace quorvane::gui

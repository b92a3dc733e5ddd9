#pragma once
// Replay in the window: a recording opened as the session's source, played, paused, sped up and
// started again at any point, with its status on the page ("replay-status"). A replay is a
// session like a live one (the same tasks, events and book); a connect or a disconnect ends it.
#include "app_state.hpp"
#include "shell.hpp"

#include "quorvane/source/replay.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quorvane::gui {

// The recording being replayed, and its player's controls.
struct ReplayRun {
    std::shared_ptr<const source::ReplayIndex> index;
    std::shared_ptr<source::ReplayControl> control;
};

// {symbol, transport, start, duration_ms, position_ms, speed, playing, ended}: the replay as the
// page shows it.
Json replay_payload(const ReplayRun& run);

// Opens a recording (the session for `symbol`, or its first) and plays it from its start.
// {symbol, transport, start, duration_ms, session, sessions: [{symbol, transport, duration_ms}]},
// or an error naming the file and the fault; a running session (live or replay) goes first only
// when the recording could be opened.
boost::asio::awaitable<Result<Json>> open_recording(AppHandle app, SharedState state,
                                                    std::string path,
                                                    std::optional<std::string> symbol,
                                                    double speed = 1.0, bool playing = true);

// "play", "pause", "speed" (with `speed`) and "seek" (with `to_ms`, from the recording's start).
boost::asio::awaitable<Result<Json>> replay_control(AppHandle app, SharedState state,
                                                    std::string action,
                                                    std::optional<std::uint64_t> to_ms,
                                                    std::optional<double> speed);

}  // namespace quorvane::gui

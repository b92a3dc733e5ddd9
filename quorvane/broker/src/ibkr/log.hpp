/*
 * Gives the quorvane::ibkr code its logger, looked up once and kept.
 */
#pragma once
#include "quorvane/core/log.hpp"

#include <fmt/format.h>

namespace quorvane::ibkr {

inline spdlog::logger& ilog() {
    static spdlog::logger& l = log::target("quorvane::ibkr");
    return l;
}

}  // namespace quorvane::ibkr

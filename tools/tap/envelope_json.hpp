#pragma once
// JSON views of relay envelopes for people reading a feed.
#include "quorvane/core/envelope.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::tap {

// {"seq":N,"type":"<tag>", ...fields by name...}; snapshot rows as objects.
nlohmann::ordered_json envelope_json(const L2Envelope& env);

}  // namespace quorvane::tap

#pragma once
// One compact JSON line per session record, as quorvane-tap prints them.
#include "quorvane/core/book.hpp"
#include "quorvane/core/envelope.hpp"
#include "quorvane/core/records.hpp"

#include <string>

namespace quorvane::tap {

std::string record_json(const DepthUpdate& u);
std::string record_json(const TradeUpdate& t);
std::string record_json(const RtVolumeUpdate& v);
std::string record_json(const CompanyInfoUpdate& c);
std::string status_json(const std::string& message);
std::string record_json(const LuldUpdate& l);

}  // namespace quorvane::tap

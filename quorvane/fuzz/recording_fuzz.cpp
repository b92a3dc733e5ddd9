// Arbitrary bytes as a recording file: the header and every entry read, the catalog made. A
// malformed file is refused with one line naming what is wrong (never an exception, never a
// crash), and nothing the file claims is believed beyond its own size.
#include "quorvane/core/recording.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace {

void check_error(const std::string& text) {
    if (text.empty() || text.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane;
    const std::string file(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(file);
        auto reader = recording::Reader::open(in);
        if (!reader) {
            check_error(reader.error().text);
        } else {
            std::uint64_t payload = 0;
            for (;;) {
                auto e = reader->next();
                if (!e) {
                    check_error(e.error().text);
                    break;
                }
                if (!*e) break;
                payload += (*e)->payload.size();
                if (payload > size || reader->position() > size) std::abort();
            }
        }
    }
    std::istringstream in(file);
    auto c = recording::catalog(in);
    if (!c) {
        check_error(c.error().text);
        return 0;
    }
    if (c->cut) check_error(*c->cut);
    for (const auto& s : c->sessions) {
        if (s.position > size || s.first_offset_us > s.last_offset_us ||
            s.last_offset_us > recording::MAX_OFFSET_US)
            std::abort();
    }
    return 0;
}

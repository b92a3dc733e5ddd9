// Arbitrary bytes as settings.json and as view.json: the loaders refuse what they cannot take
// (never with an exception or a crash), and what they take survives being written and read again
// unchanged.
#include "settings.hpp"
#include "view_settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::gui;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto s = parse_settings(text)) {
        s->api_key.reset();  // never written
        const auto again = parse_settings(serialize(*s));
        if (!again || *again != *s) std::abort();
    }
    auto v = parse_view_settings(text);
    if (v) {
        auto again = parse_view_settings(serialize(*v));
        if (!again || *again != *v) std::abort();
    } else if (v.error().text.empty() || v.error().text.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}

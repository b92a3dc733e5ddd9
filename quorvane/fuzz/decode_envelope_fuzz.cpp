// Arbitrary bytes into the envelope decoder: it must never crash, hang or leak, every error must
// be one line, and whatever it accepts must survive re-encoding unchanged.
#include "quorvane/core/envelope.hpp"
#include "quorvane/devkit/envelope_encoder.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = quorvane::decode_envelope({data, size});
    if (!decoded) {
        const auto& text = decoded.error().text;
        if (text.empty() || text.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    // Compared as bytes, so NaN prices compare equal to themselves.
    const auto once = quorvane::devkit::encode_envelope(*decoded);
    auto again = quorvane::decode_envelope(once);
    if (!again || quorvane::devkit::encode_envelope(*again) != once) std::abort();
    return 0;
}

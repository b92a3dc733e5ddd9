// Arbitrary bytes as a broker gateway's stream: cut into frames in pieces of any size, each frame
// decoded at the version the input names, every depth row converted and kept in the depth list
// that turns it into the book's slot writes. Nothing may crash, hang or grow without limit: the
// book never holds more rows a side than were asked for, every slot written is one of them, and
// every text that reaches it is clean.
#include "quorvane/broker/ibkr/convert.hpp"
#include "quorvane/broker/ibkr/depth_list.hpp"
#include "quorvane/broker/tws/messages.hpp"
#include "quorvane/core/book.hpp"
#include "quorvane/core/text.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

void check_text(const std::string& text) {
    if (!quorvane::is_clean_text(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane;
    if (size < 2) return 0;
    constexpr int kRows = 10;
    const int version = tws::kMinServerVersion + data[0] % (tws::kMaxServerVersion - tws::kMinServerVersion + 1);
    const std::size_t piece = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    (void)tws::decode_hello({data, size});
    tws::FrameReader frames;
    ibkr::DepthRowList list(kRows);
    L2Book book("FUZZ");
    std::vector<DepthUpdate> writes;
    for (std::size_t at = 0; at < size; at += piece) {
        frames.feed({data + at, std::min(piece, size - at)});
        for (;;) {
            auto frame = frames.next();
            if (!frame) return 0;  // a length beyond any frame: the stream cannot be followed
            if (!*frame) break;
            auto m = tws::decode(**frame, version);
            if (!m) {
                if (m.error().text.empty()) std::abort();
                continue;
            }
            if (const auto* e = std::get_if<tws::msg::ErrorMessage>(&*m)) check_text(e->text);
            if (const auto* t = std::get_if<tws::msg::Trade>(&*m)) check_text(t->exchange);
            const auto* row = std::get_if<tws::msg::DepthRow>(&*m);
            if (!row) continue;
            auto u = ibkr::to_depth_update(*row);
            if (!u) continue;
            check_text(u->exchange);
            writes.clear();
            (void)list.apply(*u, writes);
            for (auto& w : writes) {
                if (w.position < 0 || w.position >= kRows) std::abort();
                apply_update(book, std::move(w));
            }
            if (book.bids.size() > kRows || book.asks.size() > kRows) std::abort();
            if (list.size(BookSide::Bid) > kRows || list.size(BookSide::Ask) > kRows) std::abort();
        }
    }
    return 0;
}

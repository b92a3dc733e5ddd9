/*
 * Prints a recording as JSON lines: the header first, then each entry as the reader yields it, so
 * the whole file is never held as output. entry_json() picks the fields by entry kind, and dump()
 * makes the line. Failures go to the error stream, leaving only JSON on the output.
 */
#include "recording_command.hpp"

#include "envelope_json.hpp"

#include "quorvane/core/recording.hpp"

#include <fstream>
#include <ostream>

namespace quorvane::tap {
namespace {

using recording::EntryKind;

std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json entry_json(const recording::Entry& e) {
    nlohmann::ordered_json j;
    j["offset_us"] = e.offset_us;
    j["kind"] = recording::kind_name(e.kind);
    switch (e.kind) {
        case EntryKind::Text:
            j["text"] = e.text();
            break;
        case EntryKind::Connection: {
            // Parsing without exceptions gives a discarded value for bad input, which is not an
            // object, so such a marker falls through to plain text.
            const auto marker = nlohmann::ordered_json::parse(e.text(), nullptr, false);
            if (marker.is_object()) {
                for (const auto& [k, v] : marker.items()) j[k] = v;
            } else {
                j["text"] = e.text();
            }
            break;
        }
        case EntryKind::Binary:
        case EntryKind::Datagram:
        case EntryKind::Stream: {
            // An envelope that does not decode becomes an "error" field of its own entry, and the
            // decoding goes on with the next one.
            auto env = decode_envelope(e.payload);
            if (env) {
                j["envelope"] = envelope_json(*env);
            } else {
                j["error"] = env.error().text;
            }
            break;
        }
    }
    return j;
}

}  // namespace

int run_decode_recording(const std::string& path, std::ostream& out, std::ostream& err) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err << "quorvane-tap: cannot open " << path << '\n';
        return 1;
    }
    auto reader = recording::Reader::open(file);
    if (!reader) {
        err << "quorvane-tap: " << path << ": " << reader.error().text << '\n';
        return 1;
    }
    const auto& h = reader->header();
    out << dump({{"format", recording::FORMAT},
                 {"version", h.version},
                 {"transport", protocol_name(h.transport)},
                 {"symbol", h.symbol},
                 {"start", h.start}})
        << '\n';
    // next() has three outcomes: an error ends the run with 1, an empty optional is the regular
    // end, and anything else is an entry.
    for (;;) {
        auto e = reader->next();
        if (!e) {
            // Flushed first so that the entries printed so far come out ahead of the message about
            // the cut.
            out.flush();
            err << "quorvane-tap: " << path << ": " << e.error().text << "; the "
                << reader->entries_read() << " entries before it were printed\n";
            return 1;
        }
        if (!*e) return 0;
        out << dump(entry_json(**e)) << '\n';
    }
}

}  // namespace quorvane::tap

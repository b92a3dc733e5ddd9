// quorvane-tap: command-line access to the relay feed for people who work with it.
#include "decode_command.hpp"

#include "quorvane/log.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    quorvane::log::init(quorvane::log::Output::Stderr);

    CLI::App app{"Inspect marlowick relay feeds: decode envelopes.", "quorvane-tap"};
    app.require_subcommand(1);

    auto* decode = app.add_subcommand(
        "decode",
        "Decode relay envelopes to JSON lines: one hex-encoded envelope per stdin line, or a "
        "file of length-prefixed envelopes");
    std::optional<std::string> framed;
    decode->add_option("--framed", framed,
                       "File of envelopes, each preceded by a 4-byte big-endian length");

    CLI11_PARSE(app, argc, argv);

    if (decode->parsed()) return quorvane::tap::run_decode(std::cin, std::cout, std::cerr, framed);
    return 0;
}

/*
 * Checks the command line through its public functions, against exact values, refused inputs and
 * pieces of the help text. Accepted inputs are compared as whole records, so an option that
 * disturbs another's value is noticed as well. Refused inputs only need to give an error; the
 * message is not examined. The help tests read the text as CLI11 lays it out, so they depend on
 * its indentation and section headings as well as on the options' wording.
 */
#include "quorvane/config/args.hpp"

#include <gtest/gtest.h>

namespace quorvane::config {
namespace {

// Each case starts from the default record, applies its adjustment and must equal the parse result
// in full. The list of named options does not get in the way: its operator== is true for any two
// lists.
TEST(ParseArgs, ValuesAndDefaults) {
    struct Case {
        std::vector<std::string> args;
        void (*adjust)(Args&);
    };
    const Case cases[] = {
        {{}, [](Args&) {}},
        {{"--depth", "25", "ABAT"},
         [](Args& a) {
             a.depth = 25;
             a.symbol = "ABAT";
         }},
        {{"--luld-enabled"}, [](Args& a) { a.luld_enabled = true; }},
        {{"--port", "4002", "--client-id", "-7", "--ibkr-rows", "+20"},
         [](Args& a) {
             a.port = 4002;
             a.client_id = -7;
             a.ibkr_rows = 20;
         }},
        {{"--protocol", "ws", "--remote", "ws://127.0.0.1:9/api/ws/l2", "--api-key", "k&1",
          "--tunnel-ibkr-host", "gw:4001"},
         [](Args& a) {
             a.protocol = "ws";
             a.remote = "ws://127.0.0.1:9/api/ws/l2";
             a.api_key = "k&1";
             a.tunnel_ibkr_host = "gw:4001";
         }},
        {{"--stale-after-ms", "0", "--record", "/tmp/run.qvr"},
         [](Args& a) {
             a.stale_after_ms = 0;
             a.record = "/tmp/run.qvr";
         }},
        {{"--stale-after-ms", "3600000"}, [](Args& a) { a.stale_after_ms = 3'600'000; }},
        {{"--replay", "day.qvr", "--speed", "2.5"},
         [](Args& a) {
             a.replay = "day.qvr";
             a.replay_speed = 2.5;
         }},
    };
    for (const auto& c : cases) {
        Args want = Args::defaults();
        c.adjust(want);
        auto out = parse_args(c.args);
        ASSERT_TRUE(std::holds_alternative<Args>(out)) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(std::get<Args>(out) == want) << ::testing::PrintToString(c.args);
    }
}

TEST(ParseArgs, DefaultsPointAtTheRelay) {
    const Args a = Args::defaults();
    // Spelled out here rather than taken from default_remote_url, so a change to the path or the
    // port shows up.
    EXPECT_EQ(a.remote, "wss://" + relay_host() + "/api/ws/l2");
    EXPECT_EQ(a.quic_url, "quic://" + relay_host() + ":4433");
    EXPECT_EQ(a.tunnel_quic_url, a.quic_url);
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.log_file, "/tmp/quorvane-tui.log");
}

TEST(ParseArgs, Errors) {
    // Values just past a limit stand beside malformed ones: 70000 exceeds the 16-bit port,
    // 2147483648 is one above the largest 32-bit client id, and 3600001 is one above
    // MAX_STALE_AFTER_MS. "A", "B" fails because there is only one positional.
    const std::vector<std::vector<std::string>> cases = {
        {"--depth", "abc"},
        {"--depth", "-3"},
        {"--depth", "0x10"},
        {"--port", "70000"},
        {"--port", "-1"},
        {"--client-id", "2147483648"},
        {"--no-such-option"},
        {"--luld-enabled=yes"},
        {"A", "B"},
        {"--stale-after-ms", "3600001"},
        {"--stale-after-ms", "-1"},
        {"--stale-after-ms", "1.5"},
        {"--replay", "x.qvr", "--speed", "0.05"},
        {"--replay", "x.qvr", "--speed", "101"},
        {"--replay", "x.qvr", "--speed", "nan"},
        {"--replay", "x.qvr", "--speed", "1e-12"},
        {"--replay", "x.qvr", "--speed", "2x"},
    };
    for (const auto& args : cases) {
        EXPECT_TRUE(std::holds_alternative<ParseError>(parse_args(args)))
            << ::testing::PrintToString(args);
    }
}

TEST(ParseArgs, HelpAndVersionEndTheProcessWithTheirText) {
    auto help = parse_args(std::vector<std::string>{"--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(help));
    const auto& text = std::get<ParseExit>(help).text;
    for (const char* piece :
         {"Level II market depth viewer", "--tunnel-ibkr-host", "DEPTH",
          "\"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    // A valid option before --version does not keep it from ending the parse. The expected text is
    // written out, so it has to change together with version::PARSER.
    auto version = parse_args(std::vector<std::string>{"--depth", "20", "--version"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(version));
    EXPECT_EQ(std::get<ParseExit>(version).text, "0.9.74 (56a9513a)\n");
}

// A program that shares the command line names, describes and ends itself; the options and their
// texts stay the desktop program's, and so does the desktop program's own help.
TEST(ParseArgs, AnotherProgramsHelpKeepsTheOptions) {
    const std::vector<std::string> help{"--help"};
    // The fields left out keep the desktop program's values, unused list and mark included, which
    // is why the option sections can be compared below.
    const CliTexts other{.version = "9.9.9 (test)",
                         .name = "quorvane-other",
                         .description = "Another program.",
                         .footer = "How it ends."};
    auto theirs = parse_args(help, other);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(theirs));
    const auto& text = std::get<ParseExit>(theirs).text;
    EXPECT_EQ(text.rfind("Another program.\nUsage: quorvane-other [OPTIONS] [symbol]", 0), 0u)
        << text;
    EXPECT_NE(text.find("How it ends."), std::string::npos);
    EXPECT_EQ(text.find("Exit status:"), std::string::npos);

    const auto ours = std::get<ParseExit>(parse_args(help)).text;
    EXPECT_EQ(ours.rfind("Level II market depth viewer\nUsage: quorvane [OPTIONS] [symbol]", 0),
              0u);
    EXPECT_NE(ours.find("Exit status:\n  0  the window has been closed"), std::string::npos);
    // Between the usage line and the footer, the two helps are the same text.
    const auto options = [](const std::string& t) {
        // Cuts at the last "--speed", which is that option's own row, so the differing footers
        // stay out; so does the text of --speed itself.
        const auto from = t.find("\nPositionals:");
        return t.substr(from, t.rfind("--speed") - from);
    };
    EXPECT_EQ(options(text), options(ours));
    EXPECT_EQ(ours, help_text());

    auto version = parse_args(std::vector<std::string>{"--version"}, other);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(version));
    EXPECT_EQ(std::get<ParseExit>(version).text, "9.9.9 (test)\n");
}

// Every option the desktop program ignores says so in the help, and no other; what --version
// prints is said too, and which options the command line named is kept for the start-up log.
TEST(ParseArgs, TheHelpMarksWhatTheDesktopProgramIgnores) {
    const std::string help = help_text();
    // Finds an option's own row by the line break, two spaces and trailing space around its name,
    // so a mention inside another option's text is not taken for it.
    const auto line_of = [&help](const std::string& option) {
        const auto at = help.find("\n  " + option + " ");
        EXPECT_NE(at, std::string::npos) << option;
        // An option's text may go on under it, indented past the option column.
        auto end = help.find('\n', at + 1);
        // A line break and 29 spaces make the 30 characters compared. The next option's row is
        // indented by only two spaces and so ends the search.
        while (end != std::string::npos && help.compare(end, 30, "\n" + std::string(29, ' ')) == 0)
            end = help.find('\n', end + 1);
        return help.substr(at, end - at);
    };
    // The parentheses matter: the desktop footer quotes the same words without them, and a check
    // near the end needs a help with that footer to hold no match.
    const std::string mark = "(not used by the desktop program)";
    for (const char* option :
         {"--host", "--port", "--client-id", "--chart", "--direct", "--tunnel-ibkr-host",
          "--log-level", "--log-file"}) {
        EXPECT_NE(line_of(option).find(mark), std::string::npos) << option;
    }
    // Together with the list above this covers every option build adds with add_option or add_flag
    // under a long name; a new one belongs in one of the two.
    for (const char* option : {"--ibkr-rows", "--depth", "--luld-enabled", "--remote",
                               "--api-key", "--quic-url", "--protocol", "--tunnel-quic-url",
                               "--stale-after-ms", "--record", "--replay", "--speed"}) {
        EXPECT_EQ(line_of(option).find(mark), std::string::npos) << option;
    }
    EXPECT_NE(line_of("--protocol").find("\"direct\" is no mode of this program and runs as \"ws\""),
              std::string::npos);
    EXPECT_NE(help.find("--version prints " + std::string(CLI_VERSION)), std::string::npos);
    EXPECT_NE(help.find(std::string(version::BUILD)), std::string::npos);

    auto parsed = parse_args(std::vector<std::string>{"--log-file", "/tmp/x", "--depth", "12",
                                                      "--chart", "ABAT", "--direct"});
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    const Args& a = std::get<Args>(parsed);
    // The command line gives --log-file first, yet --chart leads, as in DESKTOP_UNUSED_OPTIONS;
    // --depth was named too but is not in that list.
    EXPECT_EQ(named_unused(a), (std::vector<std::string>{"--chart", "--direct", "--log-file"}))
        << "in the help's order";
    EXPECT_TRUE(a.named.has("--depth"));
    EXPECT_FALSE(a.named.has("--remote"));
    // A program that takes --log-level marks its own list.
    const std::array<std::string_view, 1> only{"--chart"};
    // unused is a span over the array only, which therefore has to outlive other.
    const CliTexts other{.unused = only, .unused_mark = "not here"};
    EXPECT_EQ(named_unused(a, other), std::vector<std::string>{"--chart"});
    EXPECT_EQ(help_text(other).find(mark), std::string::npos);
    EXPECT_NE(help_text(other).find("Enable price chart on startup (not here)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::config

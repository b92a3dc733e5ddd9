// Text from peers, made safe where it enters and where it is logged.
#include "quorvane/core/text.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Text, CleanTextIsValidUtf8WithoutControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ARCA", "ARCA"},
        {"", ""},
        {"BAD\xff\xfe", "BAD\xEF\xBF\xBD\xEF\xBF\xBD"},    // each invalid byte replaced
        {"caf\xc3\xa9", "caf\xc3\xa9"},                        // valid UTF-8 kept
        {"a\x1b[2Jb\tc\nd\x7f", "a[2Jbcd"},                  // C0 and DEL removed
        {"x\xc2\x9by", "xy"},                                   // a C1 control removed
        {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // a sequence cut short
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // an overlong slash
        {std::string("nul\0in", 6), "nulin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_text(c.in), c.out) << c.in;
        EXPECT_TRUE(valid_utf8(clean_text(c.in))) << c.in;
        EXPECT_TRUE(is_clean_text(clean_text(c.in))) << c.in;
        EXPECT_EQ(is_clean_text(c.in), c.in == c.out) << c.in;
        std::string in_place = c.in;
        clean_in_place(in_place);
        EXPECT_EQ(in_place, c.out) << c.in;
    }
}

TEST(Text, LogTextEscapesAndCutsWithTheLength) {
    EXPECT_EQ(log_text("ok"), "ok");
    EXPECT_EQ(log_text("\x1b]0;t\x07\xff"), "\\x1b]0;t\\x07\\xff");
    const std::string huge(10 * 1024 * 1024, 'x');
    const std::string cut = log_text(huge);
    EXPECT_EQ(cut, std::string(512, 'x') + "\u2026 (10485760 bytes)");
    // Never in the middle of a character.
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
    const std::string shown = log_text(accents);
    EXPECT_TRUE(valid_utf8(shown));
    EXPECT_EQ(shown.substr(0, 512), accents.substr(0, 512));
}

}  // namespace
}  // namespace quorvane

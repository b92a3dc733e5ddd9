// The page as the program serves it: the inline bridge must be the one script the policy
// allows, only the page's files exist, the scripts served are those the page loads, and only
// our own origin counts as the page.
#include "page_origin.hpp"
#include "page_data.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

namespace page = quorvane::gui::page;

namespace {

// Hashes the raw bytes and returns padded base64, the form a policy's sha256 source takes: a
// 32-byte digest gives 44 characters.
std::string sha256_base64(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Needs room for the 44 characters and the terminating NUL that EVP_EncodeBlock writes. The
    // returned count leaves the NUL out, so the string is built from that count.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

TEST(ServedPage, PolicyAllowsExactlyTheInlineBridge) {
    const std::string doc(page::index_document());
    // Matches only a bare script tag, so tags with a src attribute are not counted. The class
    // [\s\S] lets the body span lines, which a dot would not, and the lazy repeat stops at the
    // first closing tag.
    const std::regex inline_script("<script>([\\s\\S]*?)</script>");
    std::vector<std::string> bodies;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), inline_script);
         it != std::sregex_iterator(); ++it)
        bodies.push_back((*it)[1]);
    ASSERT_EQ(bodies.size(), 1u) << "one inline script, the bridge";
    // The match has to be exact to the byte, since the hash covers everything between the tags,
    // whitespace included.
    EXPECT_EQ(bodies[0], page::bridge_script());

    const std::string policy(page::content_security_policy());
    EXPECT_EQ(policy.rfind("default-src 'self'; style-src 'self' 'unsafe-inline';", 0), 0u)
        << policy;
    // The hash is taken from the body found in the document, not from bridge_script(), so it is
    // tied to what the page really holds.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-" + sha256_base64(bodies[0]) + "'"),
              std::string::npos)
        << policy;
    // The meta tag carries the same policy, ahead of the script it governs.
    const auto meta =
        doc.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
    ASSERT_NE(meta, std::string::npos);
    // A browser does not apply a meta policy to content that comes before the tag, so the order in
    // the document matters.
    EXPECT_LT(meta, doc.find("<script>"));
    EXPECT_EQ(doc.find("<!--bridge-->"), std::string::npos);
}

TEST(ServedPage, OnlyThePageFilesExist) {
    struct Case {
        const char* path;
        const char* type;  // nullptr: not served
    };
    // Paths match as a whole: with the leading slash, in the same case and with nothing added.
    // Even "/" is not turned into "/index.html".
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/common.js", "text/javascript; charset=utf-8"},
        {"/ladder.js", "text/javascript; charset=utf-8"},
        {"/events.js", "text/javascript; charset=utf-8"},
        {"/settings.js", "text/javascript; charset=utf-8"},
        {"/controls.js", "text/javascript; charset=utf-8"},
        {"/main.js", "text/javascript; charset=utf-8"},
        {"/styles.css", "text/css; charset=utf-8"},
        {"/", nullptr},
        {"", nullptr},
        {"main.js", nullptr},
        {"//main.js", nullptr},
        {"/main.js/", nullptr},
        {"/MAIN.JS", nullptr},
        {"/../index.html", nullptr},
        {"/page/index.html", nullptr},
        {"/page/main.js", nullptr},
        {"/bridge.js", nullptr},
    };
    for (const auto& c : cases) {
        const auto asset = page::find_asset(c.path);
        if (!c.type) {
            EXPECT_FALSE(asset) << c.path;
            continue;
        }
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->content_type, c.type);
        EXPECT_FALSE(asset->body.empty());
    }
    // Script names are bare, such as "main.js", while find_asset takes a path, so the slash is
    // added here. Both ways to a script must give the same body.
    for (const auto& script : page::scripts()) {
        const auto asset = page::find_asset("/" + std::string(script.name));
        ASSERT_TRUE(asset) << script.name;
        EXPECT_EQ(asset->body, script.body) << script.name;
    }
}

// A script the page loads but the program does not serve would only be missed in the window;
// the page tests load the files from disk.
TEST(ServedPage, ServesTheScriptsThePageLoadsInItsOrder) {
    const std::string doc(page::index_document());
    const std::regex script_src("<script src=\"([^\"]*)\"></script>");
    std::vector<std::string> loaded;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), script_src);
         it != std::sregex_iterator(); ++it)
        loaded.push_back((*it)[1]);
    std::vector<std::string> served;
    for (const auto& script : page::scripts()) served.emplace_back(script.name);
    // Comparing the vectors checks names, order and repeats at once.
    EXPECT_EQ(loaded, served);
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served.back(), "main.js") << "start-up runs last";
}

TEST(ServedPage, OwnOriginIsSchemeAndHostExactly) {
    struct Case {
        const char* uri;
        bool own;
    };
    const Case cases[] = {
        {"quorvane://app/index.html", true},
        {"quorvane://app/main.js?v=1", true},
        {"quorvane://app", false},
        {"quorvane://app.example.com/index.html", false},
        {"quorvane://app@evil.example/index.html", false},
        {"quorvane://other/index.html", false},
        {"https://app/index.html", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(page::is_own_uri(c.uri), c.own) << c.uri;
    EXPECT_TRUE(page::is_own_uri(page::kStartUri));
}

}  // namespace

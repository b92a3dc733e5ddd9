// Build step: turns the page files into C++ data for the desktop program. The bridge script is
// inlined into index.html at the marker, and the content security policy gets the SHA-256 hash
// source of exactly the bytes inlined, so the page can run its bridge and nothing else inline.
// The page's own scripts are served as files, and must be exactly those index.html loads, in its
// order: a script left out of either would work from disk and be missing in the program.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kMarker = "<!--bridge-->";
constexpr std::string_view kBasePolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

std::string sha256_base64(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// A string literal: printable ASCII as is, everything else as a three-digit octal escape (a
// fixed width, so no escape can swallow the digit after it).
void write_bytes(std::ostream& out, const std::string& name, const std::string& data) {
    out << "constexpr std::string_view " << name << "{\n    \"";
    std::size_t column = 0;
    for (const char ch : data) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '?') {
            out << ch;
            column += 1;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out << esc;
            column += 4;
        }
        if (column >= 96) {
            out << "\"\n    \"";
            column = 0;
        }
    }
    out << "\",\n    " << data.size() << "};\n";
}

// A script's name is all its URL path holds: one plain file name, so no name can reach outside
// the page's folder or need escaping in the generated source.
bool plain_script_name(const std::string& name) {
    static const std::regex plain("[A-Za-z0-9_-][A-Za-z0-9._-]*\\.js");
    return std::regex_match(name, plain);
}

// The src of each <script> in the document, or nullopt if one holds anything but its src.
std::optional<std::vector<std::string>> loaded_scripts(const std::string& index) {
    static const std::regex tag("<script\\b([^>]*)>", std::regex::icase);
    static const std::regex src_only("\\s*src=\"([^\"]*)\"\\s*");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(index.begin(), index.end(), tag);
         it != std::sregex_iterator(); ++it) {
        std::smatch src;
        const std::string attributes = (*it)[1];
        if (!std::regex_match(attributes, src, src_only)) return std::nullopt;
        names.push_back(src[1]);
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opts;
    std::vector<std::string> script_paths;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string key = argv[i];
        if (key != "--scripts") {
            opts[key] = argv[++i];
            continue;
        }
        while (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--")
            script_paths.push_back(argv[++i]);
    }
    for (const char* key : {"--index", "--styles", "--bridge", "--out"}) {
        if (!opts.count(key)) {
            std::cerr << "embed_page: missing " << key << "\n";
            return 2;
        }
    }
    if (script_paths.empty()) {
        std::cerr << "embed_page: missing --scripts\n";
        return 2;
    }
    std::string index, styles, bridge;
    for (auto [key, dest] : {std::pair{"--index", &index}, std::pair{"--styles", &styles},
                             std::pair{"--bridge", &bridge}}) {
        if (!read_file(opts[key], *dest)) {
            std::cerr << "embed_page: cannot read " << opts[key] << "\n";
            return 1;
        }
    }
    std::vector<std::pair<std::string, std::string>> scripts;  // name, text
    for (const auto& path : script_paths) {
        auto& [name, text] =
            scripts.emplace_back(std::filesystem::path(path).filename().string(), "");
        if (!plain_script_name(name)) {
            std::cerr << "embed_page: not a plain script name: " << name << "\n";
            return 1;
        }
        if (!read_file(path, text)) {
            std::cerr << "embed_page: cannot read " << path << "\n";
            return 1;
        }
    }
    std::vector<std::string> names;
    for (const auto& script : scripts) names.push_back(script.first);
    if (loaded_scripts(index) != names) {
        std::cerr << "embed_page: index.html must load exactly the --scripts, in their order, each "
                     "as <script src=\"NAME\"></script>\n";
        return 1;
    }
    if (bridge.find("</script") != std::string::npos) {
        std::cerr << "embed_page: the bridge must not contain </script\n";
        return 1;
    }
    const auto at = index.find(kMarker);
    if (at == std::string::npos || index.find(kMarker, at + 1) != std::string::npos) {
        std::cerr << "embed_page: index.html must hold the marker " << kMarker << " once\n";
        return 1;
    }

    const std::string policy =
        std::string(kBasePolicy) + " script-src 'self' 'sha256-" + sha256_base64(bridge) + "';";
    const std::string head = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy +
                             "\">\n<script>" + bridge + "</script>";
    index.replace(at, kMarker.size(), head);

    std::ostringstream out;
    out << "// Generated by embed_page from the page folder; edit the page files instead.\n"
           "#include \"page_data.hpp\"\n\nnamespace quorvane::gui::page {\nnamespace {\n";
    write_bytes(out, "index_html", index);
    for (std::size_t i = 0; i < scripts.size(); ++i)
        write_bytes(out, "script_" + std::to_string(i), scripts[i].second);
    write_bytes(out, "styles_css", styles);
    write_bytes(out, "bridge_js", bridge);
    write_bytes(out, "policy", policy);
    out << "constexpr ScriptFile script_files[] = {\n";
    for (std::size_t i = 0; i < scripts.size(); ++i)
        out << "    {\"" << scripts[i].first << "\", script_" << i << "},\n";
    out << "};\n"
           "}  // namespace\n\n"
           "std::string_view index_document() { return index_html; }\n"
           "std::span<const ScriptFile> scripts() { return script_files; }\n"
           "std::string_view style_sheet() { return styles_css; }\n"
           "std::string_view bridge_script() { return bridge_js; }\n"
           "std::string_view content_security_policy() { return policy; }\n\n"
           "}  // namespace quorvane::gui::page\n";

    // Written only when changed, so an unchanged page rebuilds nothing downstream.
    std::string previous;
    const std::string text = out.str();
    if (read_file(opts["--out"], previous) && previous == text) return 0;
    std::ofstream f(opts["--out"], std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
        std::cerr << "embed_page: cannot write " << opts["--out"] << "\n";
        return 1;
    }
    return 0;
}

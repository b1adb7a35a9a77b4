/*
 * Checks the embedded file store by compressing known texts, wrapping them in a small table and
 * reading them back by path. The first test covers that round trip along with damaged and absent
 * entries; the next three pin down the helpers for content types, script hashes and compression.
 * The last one inspects the table built into the program, so it depends on how the build laid out
 * its bytes and skips itself when there are none.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>

#include "assets/embedded.hpp"

namespace vorn::assets {
namespace {

TEST(EmbeddedAssets, ServesExactBytesAndTreatsDamageAsMissing) {
    const std::string page = "<!doctype html><div id=root></div>";
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";  // several 4 KiB output steps
    // The length 8 covers the whole PNG signature, and the 100 zero bytes after it would be lost
    // if content were handled as C text on the way.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
    const std::string s_big = brotli_compress(big), s_page = brotli_compress(page), s_png = brotli_compress(png);
    // Half a stream still starts with a valid header, so decoding begins normally and the damage
    // shows only when the input ends too early.
    const std::string damaged = s_big.substr(0, s_big.size() / 2);
    const StoredAsset entries[] = {
        {"/assets/big.js", s_big},
        {"/assets/broken.css", damaged},
        {"/icon", s_png},
        {"/index.html", s_page},
    };
    EmbeddedAssets a(entries, {"'sha256-x'"});
    EXPECT_EQ(a.get("/index.html"), page);
    EXPECT_EQ(a.get("/assets/big.js"), big);
    EXPECT_EQ(a.get("/icon"), png);
    EXPECT_FALSE(a.get("/assets/broken.css"));
    EXPECT_FALSE(a.get("/index"));
    EXPECT_FALSE(a.get("index.html"));  // keys carry the leading slash
    EXPECT_EQ(a.script_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
    EXPECT_EQ(a.script_hashes("/other"), std::vector<std::string>{"'sha256-x'"});
}

TEST(EmbeddedAssets, ContentTypeByExtensionThenSignature) {
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    };
    // A known extension decides even when the bytes say nothing, as with x; without one the
    // leading bytes decide. The dots in /dir.with.dot/file belong to a folder, so they give no
    // extension.
    const Case cases[] = {
        {"/index.html", "<html>", "text/html"},
        {"/assets/index-abc.js", "x", "text/javascript"},
        {"/a.mjs", "x", "text/javascript"},
        {"/assets/index-abc.css", "x", "text/css"},
        {"/logo.svg", "<svg>", "image/svg+xml"},
        {"/favicon.ico", "x", "image/vnd.microsoft.icon"},
        {"/data.json", "{}", "application/json"},
        {"/notes.txt", "x", "text/plain"},
        {"/assets/icon-abc", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"/assets/font-abc", "wOF2....", "application/font-woff"},
        {"/assets/Geist-Regular-abc.woff2", "wOF2", "application/font-woff"},
        {"/blob", "\x01\x02", "application/octet-stream"},
        {"/dir.with.dot/file", "x", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.bytes), c.type) << c.path;
}

TEST(EmbeddedAssets, ScriptHashIsSha256InBase64) {
    // The 32 hash bytes become 44 Base64 characters, the last of them padding.
    EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(EmbeddedAssets, StreamsUseA22BitWindow) {
    // The first byte of a Brotli stream encodes the window: 22 bits is 0b1011 in its low bits.
    const std::string s = brotli_compress(std::string(100000, 'a'));
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(static_cast<unsigned char>(s[0]) & 0x0f, 0x0b);
}

TEST(EmbeddedAssets, TheFirstScreensFilesAreStoredAheadOfTheRest) {
    // The page, what it names and the window's icon come first, so the first screen maps only
    // the front of the stored bytes.
    const auto& built = builtin_assets();
    if (built.empty()) GTEST_SKIP() << "this build carries no interface";
    const auto page = built.get("/index.html");
    ASSERT_TRUE(page);
    std::set<std::string> first{"/index.html", "/icon.png"};
    static const std::regex named(R"re((?:src|href)="(/[^"]+)")re");
    for (std::sregex_iterator it(page->begin(), page->end(), named), end; it != end; ++it) first.insert((*it)[1].str());
    // Starting from 0 and UINTPTR_MAX lets the first max and min take over, and if there are no
    // other files the final comparison still holds.
    std::uintptr_t first_end = 0, rest_begin = UINTPTR_MAX;
    std::size_t found = 0;
    for (const auto& e : built.iterate()) {
        const auto begin = reinterpret_cast<std::uintptr_t>(e.stored.data());
        if (first.count(std::string(e.path))) {
            ++found;
            first_end = std::max(first_end, begin + e.stored.size());
        } else {
            rest_begin = std::min(rest_begin, begin);
        }
    }
    EXPECT_GE(found, 4u);  // the page, its script, its sheet and the icon at least
    EXPECT_LE(first_end, rest_begin);
}

}  // namespace
}  // namespace vorn::assets

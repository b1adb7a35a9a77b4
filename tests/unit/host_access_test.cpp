/*
 * Checks the rules by which the local web host lets a request in and picks what to serve. A
 * request is judged by its token, from the query or else from a cookie named after the port, and
 * by its Host and Origin. Its path is then resolved to an asset with fallbacks, or taken from a
 * store filled ahead with the page and the files it refers to. The last tests fix the content
 * security policy word for word. No server is started; the functions get plain strings.
 */
#include <gtest/gtest.h>

#include <map>

#include "host/access.hpp"
#include "host/assets.hpp"
#include "host/csp.hpp"

namespace vorn {
namespace {

TEST(QueryParam, FindsAndDecodesTheFirstValueOfTheKey) {
    struct Case {
        std::string target;
        std::optional<std::string> want;
    };
    // The key is decoded before it is compared, so %74oken is token, and a broken escape such as
    // %zz stays as written. A key without a value counts as present and empty, which differs from
    // an absent one. What follows # is not part of the query.
    const std::vector<Case> cases = {
        {"/?token=abc", "abc"},
        {"/index.html?x=1&token=a%2Fb%20c", "a/b c"},
        {"/?token=first&token=second", "first"},
        {"/?token=", ""},
        {"/?token", ""},
        {"/?tokens=abc", std::nullopt},
        {"/?xtoken=abc", std::nullopt},
        {"/token=abc", std::nullopt},
        {"/", std::nullopt},
        {"/?a=1#token=abc", std::nullopt},
        {"/?%74oken=abc", "abc"},
        {"/?token=%zz", "%zz"},
        {"/?token=ab%", "ab%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(query_param(c.target, "token"), c.want);
    }
}

TEST(TargetPath, StopsAtQueryOrFragment) {
    EXPECT_EQ(target_path("/__bridge?token=x"), "/__bridge");
    // The question mark comes after the # and so belongs to the fragment; the path ends at
    // whichever sign is first.
    EXPECT_EQ(target_path("/a/b#frag?x"), "/a/b");
    EXPECT_EQ(target_path("/"), "/");
}

TEST(CookieValue, MatchesTheWholeNameAmongSeveralCookies) {
    EXPECT_EQ(cookie_value("a=1; vorn_token_80=xyz; b=2", "vorn_token_80"), "xyz");
    // Quotes around a value are not part of it.
    EXPECT_EQ(cookie_value("vorn_token_80=\"q\"", "vorn_token_80"), "q");
    // Names that are shorter or longer by one digit must not match, or the cookie of port 8 or 800
    // would be taken for that of port 80.
    EXPECT_EQ(cookie_value("vorn_token_8=xyz", "vorn_token_80"), std::nullopt);
    EXPECT_EQ(cookie_value("vorn_token_800=xyz", "vorn_token_80"), std::nullopt);
    EXPECT_EQ(cookie_value("", "vorn_token_80"), std::nullopt);
    // Without an equals sign there is no value, unlike in a query, where a bare key counts as
    // empty.
    EXPECT_EQ(cookie_value("vorn_token_80", "vorn_token_80"), std::nullopt);
}

TEST(AccessPolicy, ChecksTheTokenFromTheQueryFirstThenTheCookie) {
    const AccessPolicy policy("s3cret", 4321);
    struct Case {
        std::string target;
        std::string cookie;
        Access want;
    };
    // A token in the query decides alone: a wrong one is Wrong even beside a good cookie. Missing
    // means that no token for this port was sent, so the cookie of port 1234 counts as none.
    // GrantedByQuery is kept apart from Granted, so a caller can tell which way the token came.
    const std::vector<Case> cases = {
        {"/?token=s3cret", "", Access::GrantedByQuery},
        {"/__bridge?token=s3cret", "", Access::GrantedByQuery},
        {"/", "vorn_token_4321=s3cret", Access::Granted},
        {"/__bridge", "other=1; vorn_token_4321=s3cret", Access::Granted},
        {"/", "", Access::Missing},
        {"/", "vorn_token_1234=s3cret", Access::Missing},
        {"/?token=s3creT", "", Access::Wrong},
        {"/?token=s3cre", "", Access::Wrong},
        {"/?token=", "", Access::Wrong},
        {"/", "vorn_token_4321=nope", Access::Wrong},
        {"/?token=nope", "vorn_token_4321=s3cret", Access::Wrong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " | " + c.cookie);
        EXPECT_EQ(policy.check(c.target, c.cookie), c.want);
    }
}

TEST(AccessPolicy, AnEmptyTokenMatchesNothing) {
    const AccessPolicy policy("", 80);
    // A plain comparison would find two empty strings equal and let in a request that carries an
    // empty token.
    EXPECT_FALSE(policy.token_matches(""));
    EXPECT_EQ(policy.check("/?token=", ""), Access::Wrong);
}

TEST(AccessPolicy, HostAndOriginMustBeLoopbackOnOurPort) {
    const AccessPolicy policy("t", 4321);
    // The host has to match in full, with its port; a bare address without one is refused.
    EXPECT_TRUE(policy.host_allowed("127.0.0.1:4321"));
    EXPECT_TRUE(policy.host_allowed("localhost:4321"));
    EXPECT_FALSE(policy.host_allowed("127.0.0.1:4322"));
    EXPECT_FALSE(policy.host_allowed("evil.example:4321"));
    EXPECT_FALSE(policy.host_allowed("127.0.0.1"));
    EXPECT_FALSE(policy.host_allowed(""));

    EXPECT_TRUE(policy.origin_allowed("http://127.0.0.1:4321"));
    EXPECT_TRUE(policy.origin_allowed("http://localhost:4321"));
    EXPECT_FALSE(policy.origin_allowed("https://127.0.0.1:4321"));
    // This begins with an allowed origin, so checking only the start of the text would accept it.
    EXPECT_FALSE(policy.origin_allowed("http://127.0.0.1:4321.evil.example"));
    EXPECT_FALSE(policy.origin_allowed("http://evil.example"));
    // Browsers send the word null for a page that has no origin of its own, such as one in a
    // sandboxed frame.
    EXPECT_FALSE(policy.origin_allowed("null"));
}

TEST(AccessPolicy, CookieIsHttpOnlyStrictAndNamedByPort) {
    const AccessPolicy policy("abc", 5000);
    // Browsers do not keep cookies apart by port, so the port in the name stops two instances on
    // one machine from overwriting each other's token. HttpOnly hides the value from page scripts,
    // and SameSite=Strict keeps it off requests that other sites start.
    EXPECT_EQ(policy.set_cookie_header(), "vorn_token_5000=abc; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Token, GeneratedTokensAre32HexCharactersAndDiffer) {
    const std::string a = generate_token(), b = generate_token();
    // 32 hex characters stand for 16 bytes.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_valid_token(a));
}

TEST(Token, OnlyUrlSafeCharactersAreValid) {
    EXPECT_TRUE(is_valid_token("Abc-123._~"));
    // A token travels unescaped in a query and a cookie: & would end it in the first, ; in the
    // second, and % would start an escape. An empty token is invalid too.
    for (std::string bad : {"", "a b", "a;b", "a=b", "a%20", "a&b", "é"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_valid_token(bad));
    }
}

// Looks a path up exactly as given and tries nothing else, so any fallback seen in the tests below
// comes from the code under test.
class MapAssets final : public AssetProvider {
public:
    explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<Asset> lookup(std::string_view path) const override {
        auto it = files_.find(std::string(path));
        if (it == files_.end()) return std::nullopt;
        return Asset{it->second, "text/plain"};
    }

private:
    std::map<std::string, std::string> files_;
};

TEST(ResolveAsset, FallsBackToHtmlThenIndexUnderThePathThenThePage) {
    const MapAssets assets(
        {{"/index.html", "page"}, {"/assets/app.js", "js"}, {"/docs.html", "docs"}, {"/guide/index.html", "guide"}});
    struct Case {
        std::string request;
        std::string key;
        std::string bytes;
    };
    // The exact path is tried first, then with .html, then index.html beneath it, and at last the
    // page itself. So /docs gives /docs.html and /guide gives /guide/index.html, while /settings
    // ends at the page, as does a missing stylesheet. The key returned is the one found, not the
    // one asked for.
    const std::vector<Case> cases = {
        {"", "/index.html", "page"},
        {"/", "/index.html", "page"},
        {"/index.html", "/index.html", "page"},
        {"/assets/app.js", "/assets/app.js", "js"},
        {"assets/app.js", "/assets/app.js", "js"},
        {"/docs", "/docs.html", "docs"},
        {"/guide", "/guide/index.html", "guide"},
        {"/settings", "/index.html", "page"},
        {"/assets/missing.css", "/index.html", "page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto r = resolve_asset(assets, c.request);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->path, c.key);
        EXPECT_EQ(r->asset.bytes, c.bytes);
    }
    // With no page to fall back on, the lookup finds nothing.
    EXPECT_FALSE(resolve_asset(MapAssets(std::map<std::string, std::string>{{"/a.js", "x"}}), "/b.js").has_value());
}

TEST(PageReferences, TheFilesOfThisOriginThePageAsksForInItsOrder) {
    const std::string page = R"(<!doctype html><html><head>
    <link rel="preload" href="/assets/Geist.woff2" as="font" type="font/woff2" crossorigin />
    <script type="module" crossorigin src="/assets/index-1.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/style-1.css">
    <link rel="icon" href="/assets/index-1.js">
    <script src="//cdn.example/x.js"></script><script src="https://cdn.example/y.js"></script>
    <a href="relative.html">x</a><a href="/">home</a><img src="/open)";
    // The script named twice is listed once, at its first place. Addresses on other hosts, the
    // relative link, the bare slash and the last one, whose quote is never closed, are left out.
    EXPECT_EQ(page_references(page),
              (std::vector<std::string>{"/assets/Geist.woff2", "/assets/index-1.js", "/assets/style-1.css"}));
    EXPECT_TRUE(page_references("").empty());
}

TEST(PrefetchedAssets, EachFileIsHandedOutOnceAndNothingAfterClosing) {
    // /b.js exists but the page does not mention it, and /gone.css is mentioned but does not
    // exist; neither may be ready afterwards.
    const MapAssets assets(
        {{"/index.html", R"(<script src="/a.js"></script><script src="/c.js"></script><link href="/gone.css">)"},
         {"/a.js", "js"},
         {"/c.js", "c"},
         {"/b.js", "unasked"}});
    PrefetchedAssets ready;
    prefetch_page(assets, ready);
    auto page = ready.take("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->asset.bytes,
              R"(<script src="/a.js"></script><script src="/c.js"></script><link href="/gone.css">)");
    EXPECT_FALSE(ready.take("/index.html").has_value());
    auto script = ready.take("/a.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->asset.bytes, "js");
    EXPECT_FALSE(ready.take("/a.js").has_value());
    EXPECT_FALSE(ready.take("/b.js").has_value());
    // A missing file is not stored under its name with the page as content, as the normal fallback
    // would have it.
    EXPECT_FALSE(ready.take("/gone.css").has_value());
    // Only the exact path: the single-page fallbacks stay with the normal lookup.
    EXPECT_FALSE(ready.take("/").has_value());
    // /c.js was fetched and not yet taken, so this shows that closing also drops what is still
    // waiting.
    ready.close();
    EXPECT_FALSE(ready.take("/c.js").has_value());
    // A file that arrives after closing is discarded, so a slow prefetch cannot fill the store
    // again.
    ready.put(ResolvedAsset{"/late.js", Asset{"late", "text/javascript"}});
    EXPECT_FALSE(ready.take("/late.js").has_value());
}

TEST(PlaceholderAssets, ServeOnlyThePageAsHtml) {
    auto assets = placeholder_assets();
    auto page = assets->lookup("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->bytes.find("<title>Vorn</title>"), std::string::npos);
    // The provider knows only the full name; turning / into /index.html is left to resolve_asset.
    EXPECT_FALSE(assets->lookup("/").has_value());
    EXPECT_FALSE(assets->lookup("/app.js").has_value());
    EXPECT_TRUE(assets->script_hashes("/index.html").empty());
}

TEST(ContentSecurityPolicy, ElevenDirectivesInOrder) {
    const std::vector<std::string> directives = {
        "default-src 'self'",
        "img-src 'self' data: blob: asset: http://asset.localhost ipc: http://ipc.localhost",
        "style-src 'self' 'unsafe-inline'",
        "script-src 'self' 'wasm-unsafe-eval'",
        "font-src 'self' data:",
        "connect-src 'self' ipc: http://ipc.localhost " + std::string(kUpdateServiceOrigin),
        "worker-src 'self' blob:",
        "child-src 'self' blob:",
        "object-src 'none'",
        "base-uri 'self'",
        "frame-ancestors 'none'",
    };
    std::string joined;
    for (const auto& d : directives) joined += (joined.empty() ? "" : "; ") + d;
    EXPECT_EQ(kContentSecurityPolicy, joined);
    // Without script hashes the built policy equals the constant exactly, with no stray blank.
    EXPECT_EQ(content_security_policy({}), joined);
    EXPECT_TRUE(kUpdateServiceOrigin.starts_with("https://"));
    EXPECT_EQ(kUpdateServiceOrigin.find('/', 8), std::string_view::npos) << "an origin has no path";
}

TEST(ContentSecurityPolicy, ScriptHashesAreAddedToScriptSrcOnly) {
    const std::vector<std::string> hashes = {"'sha256-AAAA='", "'sha256-BBBB='"};
    const std::string policy = content_security_policy(hashes);
    EXPECT_NE(policy.find("; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAA=' 'sha256-BBBB='; font-src"),
              std::string::npos)
        << policy;
    // Cutting the two hashes out again has to give the constant back, which proves that no other
    // directive was changed.
    std::string without = policy;
    without.erase(without.find(" 'sha256-AAAA='"), std::string(" 'sha256-AAAA=' 'sha256-BBBB='").size());
    EXPECT_EQ(without, kContentSecurityPolicy);
}

}  // namespace
}  // namespace vorn

/*
 * Maps request paths to interface files and reads the start page's files ahead of their requests.
 * prefetch_page looks up the page, extracts its local references and puts each file found into a
 * PrefetchedAssets, from which take hands it out. That store is guarded by a mutex, and closing it
 * is final. resolve_asset is the separate path with fallbacks and doesn't consult the store.
 */
#include "host/assets.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace vorn {
namespace {

constexpr std::string_view kAssetsLog = "vorn_lib::host::assets";

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>Vorn</title>\n"
    "</head>\n"
    "<body>\n"
    "<p>Vorn is running headless. This build carries no interface; drive it over /__bridge.</p>\n"
    "</body>\n"
    "</html>\n";

class PlaceholderAssets final : public AssetProvider {
public:
    std::optional<Asset> lookup(std::string_view path) const override {
        if (path != "/index.html") return std::nullopt;
        return Asset{std::string(kPlaceholderPage), "text/html"};
    }
};

}  // namespace

// For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". The returned
// path names the key that answered, which may differ from the request.
std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path) {
    std::string rel(request_path);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) rel = "index.html";

    const std::string exact = "/" + rel;
    if (auto a = provider.lookup(exact)) return ResolvedAsset{exact, std::move(*a)};

    const std::string html = exact + ".html";
    log::debug(kAssetsLog, "Asset `{}` not found; fallback to {}.html", rel, rel);
    if (auto a = provider.lookup(html)) return ResolvedAsset{html, std::move(*a)};

    const std::string index = exact + "/index.html";
    log::debug(kAssetsLog, "Asset `{}` not found; fallback to {}/index.html", rel, rel);
    if (auto a = provider.lookup(index)) return ResolvedAsset{index, std::move(*a)};

    log::debug(kAssetsLog, "Asset `{}` not found; fallback to index.html", rel);
    if (auto a = provider.lookup("/index.html")) return ResolvedAsset{"/index.html", std::move(*a)};
    return std::nullopt;
}

std::vector<std::string> page_references(std::string_view html) {
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        // npos is the largest value, so min picks the nearer attribute even when the other is
        // absent. The leading space keeps "data-src" from matching.
        const std::size_t hit = std::min(html.find(" src=\"", at), html.find(" href=\"", at));
        if (hit == std::string_view::npos) break;
        const std::size_t begin = html.find('"', hit) + 1;
        const std::size_t end = html.find('"', begin);
        if (end == std::string_view::npos) break;
        // Resuming after the closing quote keeps text inside a value from being taken for an
        // attribute.
        at = end + 1;
        const std::string_view value = html.substr(begin, end - begin);
        // Only files of this origin: "//host/x" names another one.
        if (value.size() < 2 || value[0] != '/' || value[1] == '/') continue;
        if (std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
    }
    return out;
}

void PrefetchedAssets::put(ResolvedAsset asset) {
    std::lock_guard lock(mu_);
    // A reader may still be running after close; its late files are dropped here.
    if (!closed_) ready_.push_back(std::move(asset));
}

std::optional<ResolvedAsset> PrefetchedAssets::take(std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(ready_.begin(), ready_.end(), [&](const ResolvedAsset& a) { return a.path == path; });
    if (it == ready_.end()) return std::nullopt;
    ResolvedAsset out = std::move(*it);
    ready_.erase(it);
    return out;
}

void PrefetchedAssets::close() {
    // Declared before the lock, so it is destroyed after the unlock and the file contents are
    // freed without holding up other threads.
    std::vector<ResolvedAsset> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(ready_);
}

void prefetch_page(const AssetProvider& provider, PrefetchedAssets& into) {
    auto page = provider.lookup("/index.html");
    if (!page) return;
    // The references are collected before the page's bytes are moved away, and they are own
    // strings, so they outlast that move.
    const auto refs = page_references(page->bytes);
    into.put(ResolvedAsset{"/index.html", std::move(*page)});
    for (const auto& path : refs) {
        // An exact lookup without fallbacks: a missing script is skipped rather than stored as the
        // start page under the script's path.
        if (auto a = provider.lookup(path)) into.put(ResolvedAsset{path, std::move(*a)});
    }
}

std::shared_ptr<const AssetProvider> placeholder_assets() { return std::make_shared<PlaceholderAssets>(); }

}  // namespace vorn

#include "host/assets.hpp"

#include "base/log.hpp"

namespace vorn {
namespace {

constexpr std::string_view kTarget = "vorn_lib::host::assets";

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

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path) {
    std::string rel(request_path);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) rel = "index.html";

    const std::string exact = "/" + rel;
    if (auto a = provider.lookup(exact)) return ResolvedAsset{exact, std::move(*a)};

    const std::string html = exact + ".html";
    log::debug(kTarget, "Asset `{}` not found; fallback to {}.html", rel, rel);
    if (auto a = provider.lookup(html)) return ResolvedAsset{html, std::move(*a)};

    const std::string index = exact + "/index.html";
    log::debug(kTarget, "Asset `{}` not found; fallback to {}/index.html", rel, rel);
    if (auto a = provider.lookup(index)) return ResolvedAsset{index, std::move(*a)};

    log::debug(kTarget, "Asset `{}` not found; fallback to index.html", rel);
    if (auto a = provider.lookup("/index.html")) return ResolvedAsset{"/index.html", std::move(*a)};
    return std::nullopt;
}

std::shared_ptr<const AssetProvider> placeholder_assets() { return std::make_shared<PlaceholderAssets>(); }

}  // namespace vorn

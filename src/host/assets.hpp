#pragma once
// The interface files both hosts serve, looked up by absolute path ("/index.html").
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct Asset {
    std::string bytes;
    std::string content_type;
};

class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    // The served bytes of the file at exactly this path, or nothing.
    virtual std::optional<Asset> lookup(std::string_view path) const = 0;
    // Extra script sources (hashes) the policy must admit on the page at this path.
    virtual std::vector<std::string> script_hashes(std::string_view path) const {
        (void)path;
        return {};
    }
};

struct ResolvedAsset {
    std::string path;  // the key that answered
    Asset asset;
};

// Looks a request path up with the single-page fallbacks: the path itself, then with
// ".html", then "/index.html" under it, then the page "/index.html". Nothing only when
// the provider has no page at all.
std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path);

// The absolute paths a page refers to in src and href attributes (its script, its sheet,
// the font it preloads), each once, in the page's order.
std::vector<std::string> page_references(std::string_view html);

// Files read ahead of their request, each handed out once. Any thread.
class PrefetchedAssets {
public:
    void put(ResolvedAsset asset);
    // Only a file read ahead at exactly this path; taking it forgets it.
    std::optional<ResolvedAsset> take(std::string_view path);
    // Forgets what was not asked for and refuses what is still coming.
    void close();

private:
    std::mutex mu_;
    bool closed_ = false;
    std::vector<ResolvedAsset> ready_;
};

// Reads the page and the files it refers to into `into`, each as soon as it is read.
void prefetch_page(const AssetProvider& provider, PrefetchedAssets& into);

// A one-page stand-in used until the built interface is embedded.
std::shared_ptr<const AssetProvider> placeholder_assets();

}  // namespace vorn

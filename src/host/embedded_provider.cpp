/*
 * Serves the interface compiled into the program through the AssetProvider interface, or the
 * placeholder when nothing was embedded.
 */
#include "host/embedded_provider.hpp"

#include "assets/embedded.hpp"

namespace vorn {
namespace {

class EmbeddedProvider final : public AssetProvider {
public:
    explicit EmbeddedProvider(const assets::EmbeddedAssets& a) : assets_(a) {}

    std::optional<Asset> lookup(std::string_view path) const override {
        auto bytes = assets_.get(path);
        if (!bytes) return std::nullopt;
        // The type is worked out first, because the next line moves the bytes away.
        std::string type = assets::content_type(path, *bytes);
        return Asset{std::move(*bytes), std::move(type)};
    }
    std::vector<std::string> script_hashes(std::string_view path) const override { return assets_.script_hashes(path); }

private:
    // Held by reference, so the assets must outlive each provider made from them.
    const assets::EmbeddedAssets& assets_;
};

}  // namespace

std::shared_ptr<const AssetProvider> interface_assets() {
    const auto& built = assets::builtin_assets();
    if (built.empty()) return placeholder_assets();
    return std::make_shared<EmbeddedProvider>(built);
}

}  // namespace vorn

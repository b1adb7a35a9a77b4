#pragma once
// The interface's files, compiled into the program as Brotli streams and decompressed on
// every request; plus the script hash the content security policy must admit.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::assets {

struct StoredAsset {
    std::string_view path;    // absolute, with a leading "/"
    std::string_view stored;  // one Brotli stream
};

class EmbeddedAssets {
public:
    // entries must be sorted by path.
    EmbeddedAssets(std::span<const StoredAsset> entries, std::vector<std::string> global_script_hashes);

    // The served bytes at exactly this path; nothing when absent or damaged.
    std::optional<std::string> get(std::string_view path) const;
    std::span<const StoredAsset> iterate() const { return entries_; }
    // The global list, then the page's own (empty) list for "/index.html".
    std::vector<std::string> script_hashes(std::string_view path) const;
    bool empty() const { return entries_.empty(); }

private:
    std::span<const StoredAsset> entries_;
    std::vector<std::string> global_;
};

// The assets of this build (empty when the interface was not built).
const EmbeddedAssets& builtin_assets();

// By extension where known, else by the content's signature, else application/octet-stream.
std::string content_type(std::string_view path, std::string_view bytes);

// "'sha256-<base64>'" of the bytes.
std::string script_hash_source(std::string_view bytes);

std::string brotli_compress(std::string_view bytes);
std::optional<std::string> brotli_decompress(std::string_view stored);

}  // namespace vorn::assets

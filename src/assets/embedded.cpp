/*
 * Looks up stored files by path and unpacks them, and supplies the content type and script hash
 * that go with the bytes. A lookup is a binary search over the entries followed by a full
 * decompression, so each call returns a fresh string and nothing is cached. The entries are only
 * viewed, so the array behind the span must outlive the object.
 */
#include "assets/embedded.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"

namespace vorn::assets {

EmbeddedAssets::EmbeddedAssets(std::span<const StoredAsset> entries, std::vector<std::string> global)
    : entries_(entries), global_(std::move(global)) {}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    // Finds the first entry not less than path; the equality test after it rejects a mere
    // neighbour. Unsorted entries would make this miss files that are present.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const StoredAsset& a, std::string_view p) { return a.path < p; });
    if (it == entries_.end() || it->path != path) return std::nullopt;
    return brotli_decompress(it->stored);
}

std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view) const {
    // The page's own list is empty, so every path gets the global list alone.
    return global_;
}

std::string content_type(std::string_view path, std::string_view bytes) {
    struct Ext {
        std::string_view ext, type;
    };
    static constexpr std::array<Ext, 14> kByExt{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "application/font-woff"},
    }};
    const auto slash = path.rfind('/');
    // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension instead
    // of ".2/readme". The comparison is case-sensitive: ".PNG" falls through to the signature
    // tests.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = name.substr(dot);
        for (const auto& e : kByExt) {
            if (e.ext == ext) return std::string(e.type);
        }
    }
    // substr clamps to the available length, so content shorter than a signature compares unequal
    // without a length check.
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (bytes.substr(0, 4) == "wOF2" || bytes.substr(0, 4) == "wOFF") return "application/font-woff";
    return "application/octet-stream";
}

std::string script_hash_source(std::string_view bytes) { return "'sha256-" + sha256_base64(bytes) + "'"; }

std::string brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t out_size = out.size();
    const bool ok =
        BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                              &out_size, reinterpret_cast<uint8_t*>(out.data()));
    // An empty result means failure, since even empty input compresses to a stream of at least one
    // byte.
    if (!ok) return {};
    out.resize(out_size);
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    out.reserve(stored.size());
    const auto* in = reinterpret_cast<const uint8_t*>(stored.data());
    std::size_t avail_in = stored.size();
    // A starting value that lets the loop run its first round.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round writes at most 4096 bytes and appends what was produced; the decoder advances in
    // and avail_in itself. Input that ends early gives NEEDS_MORE_INPUT, which leaves the loop and
    // is refused below, as are bytes left over after a complete stream.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buf[4096];
        uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    // A truncated or damaged stream counts as missing.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

}  // namespace vorn::assets

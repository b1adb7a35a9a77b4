#pragma once
// Reading one file below a root folder for the interface: the kind of content is decided
// before anything is sent (text, image, or a marker for binary, oversized or undecodable
// files). The file is reached one component at a time without following any link, so
// no link inside the root can lead a read outside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/emitter.hpp"
#include "error/app_error.hpp"

namespace vorn {

inline constexpr std::uint64_t IMAGE_MAX_BYTES = 5'242'880;
inline constexpr std::uint64_t TEXT_MAX_BYTES = 2'097'152;
inline constexpr std::size_t SNIFF_BYTES = 4'096;

enum class FileKind : std::uint8_t { Text, Image, Binary, TooLarge, InvalidUtf8, PermissionDenied };

const char* file_kind_name(FileKind k);

struct FileContent {
    FileKind kind = FileKind::Binary;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> mime;
    std::string bytes;  // the whole file for Text, InvalidUtf8 and Image; else empty
};

// `bytes` goes out as an array of numbers.
Json to_json(const FileContent& c);

// Lower-cased extension of the last component (after its last dot; ".gitignore" has none).
std::string file_extension(std::string_view rel);
std::optional<std::string_view> image_mime(std::string_view ext);
bool is_binary_extension(std::string_view ext);
bool is_text_extension(std::string_view ext);

// PathEscape for an escaping rel, a link on the way ("path crosses symlink: {}") or at the
// end ("target is symlink: {}"); InvalidPath "not found: {}" / "is a directory: {}";
// PermissionDenied; other system failures through app_error_from_errno. Blocking.
AppResult<FileContent> read_file_content(const std::filesystem::path& root, const std::string& rel);

}  // namespace vorn

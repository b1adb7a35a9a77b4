#pragma once
// What the opener may hand to the desktop's default programs. The page may ask to open any
// path, so anything whose default program would run it is refused: injected content must
// not be able to start a program through a double-click handler.
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::opener {

// Why opening this path is refused, or nothing when it may be opened. Looks at the file
// (following links): executables, desktop entries and launcher-run archives are refused.
std::optional<std::string> open_path_refusal(const std::filesystem::path& path);

// Why opening this URL is refused (outside mailto:, tel:, http://, https://), or nothing.
std::optional<std::string> open_url_refusal(const std::string& url);

// "file://" URI of an absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace vorn::opener

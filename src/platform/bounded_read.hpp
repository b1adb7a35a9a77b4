#pragma once
// Reading a file that somebody else controls (a repository's, an agent's): only a regular
// file is read, never more than the caller's use needs, and a device or FIFO put in its place
// is refused at once instead of blocking the reader or filling memory.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace vorn {

enum class ReadRefusal {
    TooLarge = 1,    // the file holds more than the limit
    NotRegular = 2,  // a device, FIFO, socket or folder
};
const std::error_category& read_refusal_category();
std::error_code make_error_code(ReadRefusal r);

struct BoundedRead {
    std::uint64_t limit = 0;   // at most this many bytes
    bool follow_links = true;  // false: a link at the last component is refused (ELOOP)
};

// The whole file when it is a regular file of at most `opt.limit` bytes; otherwise an error
// (ReadRefusal::TooLarge, ReadRefusal::NotRegular, or the system's).
Result<std::string, std::error_code> read_file_bounded(const std::filesystem::path& p, BoundedRead opt);

// The first `limit` bytes of a regular file (all of it when shorter); `truncated` tells
// whether more followed.
Result<std::string, std::error_code> read_file_head(const std::filesystem::path& p, std::uint64_t limit,
                                                    bool* truncated = nullptr);

// Opens a regular file for reading without blocking on a FIFO or touching a device: -1 with
// errno set (EINVAL for anything that is not a regular file) otherwise. The descriptor is
// blocking again once it is known to be a regular file.
int open_regular_file(const std::filesystem::path& p, bool follow_links = true);

}  // namespace vorn

template <>
struct std::is_error_code_enum<vorn::ReadRefusal> : std::true_type {};

/*
 * Reads one file below a root and sorts it into text, image or a marker without bytes.
 * read_file_content first lets resolve_in_worktree reject a bad path, then walks the components
 * from the root by descriptor, examines the target without opening it for reading, and only then
 * opens and reads it. Extension and size can settle the kind before the read; afterwards the byte
 * count, a NUL scan and a UTF-8 check decide the rest. to_json turns the result into the reply.
 */
#include "files/content.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "files/resolve.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

// Looked up before the binary and text lists, so an extension found here gets the larger size
// limit and skips the content checks; that includes svg, although it is text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
}};

// Files with these extensions are reported as Binary without being read. The array length must
// match the list: spare slots would be empty strings, which equal the extension of a file that has
// none.
constexpr std::array<std::string_view, 41> kBinaryExtensions = {
    "exe", "dll", "so",   "dylib", "bin",   "o",    "a",     "lib", "obj",  "pdf", "zip",    "tar", "gz",   "bz2",
    "xz",  "7z",  "rar",  "ttf",   "otf",   "woff", "woff2", "eot", "mp3",  "mp4", "wav",    "ogg", "flac", "m4a",
    "avi", "mov", "webm", "mkv",   "class", "jar",  "war",   "ear", "wasm", "db",  "sqlite", "pyc", "pyo"};

// Being listed only spares a file the NUL scan. A file with an unknown extension can still come
// out as Text, and a listed one must still pass the UTF-8 check.
constexpr std::array<std::string_view, 59> kTextExtensions = {"txt",
                                                              "md",
                                                              "markdown",
                                                              "rst",
                                                              "log",
                                                              "rs",
                                                              "toml",
                                                              "lock",
                                                              "ts",
                                                              "tsx",
                                                              "js",
                                                              "jsx",
                                                              "mjs",
                                                              "cjs",
                                                              "py",
                                                              "rb",
                                                              "go",
                                                              "java",
                                                              "kt",
                                                              "swift",
                                                              "c",
                                                              "cc",
                                                              "cpp",
                                                              "h",
                                                              "hpp",
                                                              "cs",
                                                              "php",
                                                              "pl",
                                                              "lua",
                                                              "sh",
                                                              "bash",
                                                              "zsh",
                                                              "fish",
                                                              "json",
                                                              "yaml",
                                                              "yml",
                                                              "xml",
                                                              "html",
                                                              "htm",
                                                              "css",
                                                              "scss",
                                                              "sass",
                                                              "less",
                                                              "vue",
                                                              "svelte",
                                                              "astro",
                                                              "sql",
                                                              "graphql",
                                                              "gql",
                                                              "proto",
                                                              "gitignore",
                                                              "gitattributes",
                                                              "editorconfig",
                                                              "ini",
                                                              "cfg",
                                                              "conf",
                                                              "env",
                                                              "dockerfile",
                                                              "makefile"};

// Names the requested relative path for the two common failures. Without the first case a missing
// file would become BinaryNotFound, which is meant for programs.
AppError open_error(int errnum, const std::string& rel) {
    if (errnum == ENOENT) return err::InvalidPath("not found: " + rel);
    if (errnum == EACCES || errnum == EPERM) return err::PermissionDenied(rel);
    return app_error_from_errno(errnum);
}

// The components that resolve_in_worktree keeps, in order.
std::vector<std::string> lexical_parts(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Uses <= so that an empty tail is visited too; the last pass sets start to size + 1 and ends
    // the loop. "a/./b//../c" gives a and c: the dot and the empty part are skipped, and ".."
    // removes b. "" and "." give an empty list.
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string part = rel.substr(start, end - start);
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so the list can never climb above the
            // root.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

}  // namespace

namespace {

// Reads at most `limit` + 1 bytes, so a file that grew past its limit is noticed.
AppResult<std::string> read_all(int fd, std::uint64_t expected, std::uint64_t limit) {
    std::string out;
    // The expected size is only a hint for the allocation, capped by the limit; the loop reads on
    // to the end of the file or past the limit.
    out.reserve(static_cast<std::size_t>(std::min(expected, limit)));
    char buf[64 * 1024];
    // The test runs between chunks, so the result can pass the limit by up to one buffer. With the
    // text limit of 2,097,152, 32 full chunks land exactly on it and one more read tells a file
    // that ends there from one that has grown.
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            return Err{app_error_from_errno(errno)};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Leaves bytes empty, which is how a result says that the content was not sent. The image branch
// starts from it and adds the bytes itself.
FileContent marker(FileKind kind, std::uint64_t size, std::optional<std::string> mime = std::nullopt) {
    FileContent c;
    c.kind = kind;
    c.size_bytes = size;
    c.mime = std::move(mime);
    return c;
}

}  // namespace

const char* file_kind_name(FileKind k) {
    switch (k) {
        case FileKind::Text: return "text";
        case FileKind::Image: return "image";
        case FileKind::Binary: return "binary";
        case FileKind::TooLarge: return "too-large";
        case FileKind::InvalidUtf8: return "invalid-utf8";
        case FileKind::PermissionDenied: return "permission-denied";
    }
    // Reached only for a value outside the enum; leaving default out of the switch lets the
    // compiler warn about a kind without a name.
    return "binary";
}

Json to_json(const FileContent& c) {
    Json j = Json::object();
    j["kind"] = file_kind_name(c.kind);
    j["size_bytes"] = c.size_bytes;
    // The key is present in every reply, with null when there is no type, so a reader need not
    // test for it.
    j["mime"] = c.mime ? Json(*c.mime) : Json(nullptr);
    Json bytes = Json::array();
    bytes.get_ref<Json::array_t&>().reserve(c.bytes.size());
    // Unsigned matters: where plain char is signed, byte 0xFF would go out as -1 instead of 255.
    for (unsigned char b : c.bytes) bytes.push_back(b);
    j["bytes"] = std::move(bytes);
    return j;
}

std::string file_extension(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension. "src/Photo.PNG" gives "png", "a.tar.gz"
    // gives "gz", and "v1.2/readme" gives nothing because only the last component is searched.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    std::string ext(name.substr(dot + 1));
    for (char& ch : ext) {
        // Lowers ASCII letters only, independent of locale; the extension tables are in lower case
        // and compared exactly.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return ext;
}

// Expects the form file_extension returns, lower case without a dot. The view points into the
// static table and stays valid for the whole run.
std::optional<std::string_view> image_mime(std::string_view ext) {
    for (const auto& [e, mime] : kImageTypes) {
        if (e == ext) return mime;
    }
    return std::nullopt;
}

bool is_binary_extension(std::string_view ext) {
    return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), ext) != kBinaryExtensions.end();
}

bool is_text_extension(std::string_view ext) {
    return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

AppResult<FileContent> read_file_content(const fs::path& root, const std::string& rel) {
    // Run only for its checks, and its path is discarded: opening that path by name would let a
    // folder be swapped for a link in between. The walk below uses descriptors instead.
    TRY(fs::path resolved, resolve_in_worktree(root, rel));
    (void)resolved;
    const std::vector<std::string> parts = lexical_parts(rel);

    // The root itself is trusted (it may be reached through a link); below it nothing is.
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Err{open_error(errno, rel)};
    // Without this, parts.back() further down would be undefined for a path such as "." that names
    // the root.
    if (parts.empty()) return Err{err::InvalidPath("is a directory: " + rel)};

    struct stat st {};
    // Covers the folders only: for "a/b/c.txt" it steps through a and b, leaving c.txt to the code
    // after it.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_PATH together with O_NOFOLLOW yields a descriptor for the link itself instead of
        // failing, so the fstat below can recognise a link and report it as such.
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return Err{open_error(errno, rel)};
        if (::fstat(next.get(), &st) != 0) return Err{app_error_from_errno(errno)};
        if (S_ISLNK(st.st_mode)) return Err{err::PathEscape("path crosses symlink: " + rel)};
        if (!S_ISDIR(st.st_mode)) return Err{app_error_from_errno(ENOTDIR)};
        // From here on names are looked up in the folder just checked, even if its path is renamed
        // or replaced meanwhile.
        dir = std::move(next);
    }

    const std::string& last = parts.back();
    // O_PATH does not open the content, so a pipe or device can be examined without blocking. The
    // descriptor also stays open to the end of the function, which keeps the inode number from
    // being reused before the comparison below.
    UniqueFd target(::openat(dir.get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (target.get() < 0) return Err{open_error(errno, rel)};
    if (::fstat(target.get(), &st) != 0) return Err{app_error_from_errno(errno)};
    if (S_ISLNK(st.st_mode)) return Err{err::PathEscape("target is symlink: " + rel)};
    if (S_ISDIR(st.st_mode)) return Err{err::InvalidPath("is a directory: " + rel)};
    // A pipe or device would block the read or never end.
    if (!S_ISREG(st.st_mode)) return Err{err::InvalidPath("not a regular file: " + rel)};

    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string ext = file_extension(rel);

    std::uint64_t limit = TEXT_MAX_BYTES;
    const auto mime = image_mime(ext);
    if (mime) {
        // The limit itself is allowed: an image of 5,242,880 bytes is read, one byte more gives
        // TooLarge. The marker keeps the image type.
        if (size > IMAGE_MAX_BYTES) return marker(FileKind::TooLarge, size, std::string(*mime));
        limit = IMAGE_MAX_BYTES;
    } else if (is_binary_extension(ext)) {
        // Tested before the text limit, so a huge archive is reported as Binary, not TooLarge.
        return marker(FileKind::Binary, size);
    } else if (size > TEXT_MAX_BYTES) {
        return marker(FileKind::TooLarge, size);
    }

    // Opened again by name for reading, still without following a link, and checked to be
    // the very file that was examined.
    UniqueFd file(::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return Err{app_error_from_errno(errno)};
    struct stat st2 {};
    if (::fstat(file.get(), &st2) != 0) return Err{app_error_from_errno(errno)};
    // Device and inode together identify a file; a mismatch means the name was replaced between
    // the two opens.
    if (st2.st_dev != st.st_dev || st2.st_ino != st.st_ino) {
        return Err{err::PathEscape("target is symlink: " + rel)};
    }
    // The size reported later stays the one from the first fstat, so it can differ from the number
    // of bytes if the file changes meanwhile.
    TRY(std::string bytes, read_all(file.get(), size, limit));
    if (bytes.size() > limit)
        return marker(FileKind::TooLarge, size, mime ? std::optional<std::string>(*mime) : std::nullopt);

    // The extension alone makes it an image; the bytes are not inspected.
    if (mime) {
        FileContent c = marker(FileKind::Image, size, std::string(*mime));
        c.bytes = std::move(bytes);
        return c;
    }
    if (!is_text_extension(ext)) {
        // Only the first 4,096 bytes are searched, so a NUL at offset 4,095 makes the file Binary
        // while one at 4,096 goes unnoticed.
        const std::string_view head =
            std::string_view(bytes).substr(0, std::min<std::size_t>(bytes.size(), SNIFF_BYTES));
        if (head.find('\0') != std::string_view::npos) return marker(FileKind::Binary, size);
    }
    FileContent c;
    c.size_bytes = size;
    if (utf8_valid(bytes)) {
        c.kind = FileKind::Text;
        c.mime = "text/plain";
    } else {
        // The bytes are still handed over, but no type is set.
        c.kind = FileKind::InvalidUtf8;
    }
    c.bytes = std::move(bytes);
    return c;
}

}  // namespace vorn

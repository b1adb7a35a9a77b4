/*
 * Checks extra arguments and keeps pasted images as files in the temporary folder. Saving and
 * cleaning up are tied together by the file name: the save makes a vorn- name with a UUID and
 * answers its path, and the cleanup deletes a path only when it has that same shape and place. A
 * change to the name in one must be made in the other.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "base/args.hpp"
#include "base/shell_words.hpp"
#include "commands/commands.hpp"
#include "worktree/naming.hpp"

namespace vorn::commands {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kExtraArgsLimit = 8192;

// Only the files save_clipboard_image writes: vorn-<uuid>.png directly in the temporary folder.
bool is_our_temp_image(const fs::path& p) {
    const std::string name = p.filename().string();
    constexpr std::string_view kPrefix = "vorn-", kSuffix = ".png";
    // Prefix 5, UUID 36 and suffix 4 make exactly 45 characters, which keeps the fixed offsets in
    // the loop below within the name.
    if (name.size() != kPrefix.size() + 36 + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[kPrefix.size() + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::error_code ec;
    const fs::path tmp = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
    if (ec) return false;
    // Both folders are resolved before comparing, so a temporary folder reached through a symbolic
    // link still matches.
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    return !ec && parent == tmp;
}
}  // namespace

// A problem with the text is a normal answer holding the message, and null means the text can be
// used. The limit counts bytes: 8192 pass, 8193 do not.
CommandResult validate_extra_args(Context&, const Args& a) {
    TRY(std::string input, a.get<std::string>("input"));
    if (input.size() > kExtraArgsLimit) {
        return Json(fmt::format(
            "Extra args exceed 8KB limit ({} bytes). Trim the args field — Windows caps argv at ~32KB total and we "
            "keep a safety margin.",
            input.size()));
    }
    if (input.empty()) return Json(nullptr);
    if (!split_shell_words(input)) {
        return Json(
            "Couldn\u2019t parse args: unclosed quote or trailing backslash. Check that every quote is balanced and "
            "that backslashes don\u2019t escape end-of-input.");
    }
    return Json(nullptr);
}

CommandResult save_clipboard_image(Context&, const Args& a) {
    TRY(std::vector<std::uint8_t> data, a.get<std::vector<std::uint8_t>>("data"));
    if (data.empty()) return err_text("No image data provided");
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return err_text("Failed to save image: " + ec.message());
    const fs::path path = dir / fmt::format("vorn-{}.png", new_uuid_v4());
    // Exclusive and without following links: the temporary folder is shared with others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err_text("Failed to save image: " + std::error_code(errno, std::generic_category()).message());
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop continues from where it stopped; a
        // call interrupted by a signal is simply repeated.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto why = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            ::unlink(path.c_str());
            return err_text("Failed to save image: " + why);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the path is answered only once
    // close has succeeded.
    if (::close(fd) != 0) {
        const auto why = std::error_code(errno, std::generic_category()).message();
        ::unlink(path.c_str());
        return err_text("Failed to save image: " + why);
    }
    return Json(path.string());
}

CommandResult cleanup_temp_files(Context&, const Args& a) {
    TRY(std::vector<std::string> paths, a.get<std::vector<std::string>>("paths"));
    for (const auto& text : paths) {
        const fs::path p(text);
        if (!is_our_temp_image(p)) continue;
        struct stat st {};
        // lstat looks at the link itself, so a symbolic link with a fitting name is skipped, as is
        // a folder.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(p.c_str());
    }
    return Json(nullptr);
}

}  // namespace vorn::commands

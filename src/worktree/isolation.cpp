/*
 * Puts the program's instructions into an agent's worktree, one relative path at a time. Each path
 * is checked and its folder created, then the target is resolved through links and examined before
 * a single atomic edit changes it. JSON files are deep-merged, while other files get a marked
 * block appended, or the bare content when they did not exist. A failure on one path is logged and
 * the loop goes on, so the result can be partial; one event at the end reports that something
 * failed.
 */
#include "worktree/isolation.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_edit.hpp"
#include "worktree/links.hpp"
#include "base/json_text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIsolationLog = "vorn_lib::commands";

// Folds ASCII letters only, independent of the locale, so "settings.JSON" is merged as JSON too.
bool is_json_name(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return ext == ".json";
}

std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
                          s.back() == '\v' || s.back() == '\f')) {
        s.pop_back();
    }
    return s;
}

// Where the entry's bytes may go: the path itself, or, when it is a link, the file it
// resolves to as long as that stays inside the worktree. None: writing would leave it.
std::optional<fs::path> write_target(const fs::path& worktree, const fs::path& full) {
    struct stat st {};
    // Nothing can be examined at this path, typically because the file does not exist yet, so the
    // path itself is the target.
    if (::lstat(full.c_str(), &st) != 0) return full;
    if (!S_ISLNK(st.st_mode)) return full;
    std::error_code ec;
    // canonical follows the whole chain of links and needs the final file to exist.
    fs::path resolved = fs::canonical(full, ec);
    if (ec) return std::nullopt;  // dangling: its target could be anywhere
    if (!is_within(worktree, resolved)) return std::nullopt;
    return resolved;
}

Result<Unit, std::string> write_entry(const fs::path& worktree, const fs::path& full, const std::string& content) {
    auto target = write_target(worktree, full);
    if (!target) return err_text("refusing to write through a link that leads outside the worktree");
    // Looked at before it is read: a device or FIFO is refused without blocking, a file past
    // the limit is never held whole.
    struct stat st {};
    // stat describes the file behind a link. When it fails, as for a new file, both checks are
    // skipped and the edit creates the file.
    if (::stat(target->c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return err_text("refusing to write into " + full.string() + ": not a regular file");
        if (static_cast<std::uint64_t>(st.st_size) > kInstructionFileLimit)
            return err_text(full.string() + " is larger than " + std::to_string(kInstructionFileLimit >> 20) +
                            " MB; no isolation block is added to it");
    }
    // Decided by the name in the worktree, not by the link's target: a link "a.json" to "b.txt" is
    // still merged as JSON.
    const bool json = is_json_name(full);
    nlohmann::json overlay;
    if (json) {
        // Parsed before the existing file is touched, so bad content from the caller never costs
        // the user a file.
        overlay = parse_json_bounded<nlohmann::json>(content);
        if (overlay.is_discarded()) return err_text("Vorn isolation JSON is not valid: " + json_error_text(content));
        // A file of the user's that is not JSON is kept beside, never merged into or replaced.
        auto old = read_file_bytes(*target, kInstructionFileLimit);
        if (old && parse_json_bounded<nlohmann::json>(*old).is_discarded()) {
            fs::path kept;
            if (auto ec = keep_aside(*target, kept))
                return err_text("Isolation file " + full.string() +
                                " is not valid JSON and could not be moved aside: " + ec.message());
            log::warn(kIsolationLog, "Isolation file {} is not valid JSON; kept as {}", full.string(), kept.string());
        }
    }
    // Returning nothing from the edit means "leave the file alone", which is also the normal
    // answer when the block is present. This variable tells a real failure apart from that.
    std::optional<std::string> failed;
    // Made again on the new content when the file changes while we write it.
    const FileEdit merge = [&](const std::optional<std::string>& old) -> std::optional<std::string> {
        if (!old) return content;
        if (json) {
            // Parsed again although it was checked above, because the file may have changed since
            // then.
            nlohmann::json base = parse_json_bounded<nlohmann::json>(*old);
            if (base.is_discarded()) {
                failed = "Isolation file " + full.string() + " is not valid JSON";
                return std::nullopt;
            }
            merge_json(base, overlay);
            try {
                // dump throws on strings that are not valid UTF-8.
                return base.dump(2);
            } catch (const nlohmann::json::exception& e) {
                failed = std::string("Failed to serialize merged isolation JSON: ") + e.what();
                return std::nullopt;
            }
        }
        // The start marker alone decides, so repeated runs never stack blocks. An existing block
        // is not refreshed, even if the content differs, and the call still counts as a success.
        if (old->find(kIsolationStart) != std::string::npos) return std::nullopt;
        // Trailing blank space is cut first so exactly one empty line precedes the block:
        // "Rules\n\n\n" becomes "Rules\n\n" followed by the start marker.
        return rtrim(*old) + "\n\n" + std::string(kIsolationStart) + "\n" + content + "\n" +
               std::string(kIsolationEnd) + "\n";
    };
    // The rename replaces the directory entry; it never follows a link planted there.
    const FileEditOutcome done = edit_file_atomic(*target, merge);
    if (failed) return err_text(*failed);
    if (done.error) return err_text(done.error.message());
    return Unit{};
}

}  // namespace

// Changes base in place, with the overlay winning conflicts. For example {"a":{"x":1},"l":[1,2]}
// merged with {"a":{"y":2},"l":[2,3]} gives {"a":{"x":1,"y":2},"l":[1,2,3]}.
void merge_json(nlohmann::json& base, const nlohmann::json& overlay) {
    if (base.is_object() && overlay.is_object()) {
        // For a key that base lacks, base[key] inserts null, which the recursive call then
        // replaces with the overlay's value.
        for (auto it = overlay.begin(); it != overlay.end(); ++it) merge_json(base[it.key()], it.value());
        return;
    }
    if (base.is_array() && overlay.is_array()) {
        for (const auto& e : overlay) {
            // Skipping equal entries keeps arrays from growing when the same settings are merged
            // at every start.
            if (std::find(base.begin(), base.end(), e) == base.end()) base.push_back(e);
        }
        return;
    }
    // Reached for scalars and for mismatched types: an array in the overlay replaces a string in
    // base entirely.
    base = overlay;
}

std::vector<std::string> write_isolation_files(const std::string& agent_id, const fs::path& worktree,
                                               const std::vector<std::pair<std::string, std::string>>& files,
                                               Emitter& emitter) {
    std::vector<std::string> written;
    bool failed = false;
    for (const auto& [rel, content] : files) {
        // Joining with an absolute path would discard the worktree part, so full must not be used
        // for file access before the check below.
        const fs::path full = worktree / rel;
        if (!is_safe_rel_path(rel)) {
            log::warn(kIsolationLog, "Failed to write isolation file {} for agent {}: {}", full.string(), agent_id,
                      "path leaves the worktree");
            failed = true;
            continue;
        }
        if (full.has_parent_path()) {
            const fs::path parent = full.parent_path();
            std::error_code ec;
            // Checked before creating anything, since create_directories would follow an existing
            // link and make folders elsewhere. The check is repeated once the folders exist.
            if (!is_within(worktree, parent)) {
                ec = std::make_error_code(std::errc::permission_denied);
            } else {
                fs::create_directories(parent, ec);
                if (!ec && !is_within(worktree, parent)) ec = std::make_error_code(std::errc::permission_denied);
            }
            if (ec) {
                log::warn(kIsolationLog, "Failed to create isolation dir {} for agent {}: {}", parent.string(),
                          agent_id, ec.message());
                failed = true;
                continue;
            }
        }
        auto r = write_entry(worktree, full, content);
        if (!r) {
            log::warn(kIsolationLog, "Failed to write isolation file {} for agent {}: {}", full.string(), agent_id,
                      r.error());
            failed = true;
        } else {
            // Also reached when the file already held the block and nothing was written.
            written.push_back(rel);
        }
    }
    // Sent once after the loop, however many paths failed; the payload names the agent, and the
    // paths are only in the log.
    if (failed) {
        Json payload;
        payload["agent_id"] = agent_id;
        Json event;
        event["message"] = "Worktree isolation could not be written — agent may modify files outside the worktree.";
        event["type"] = "IsolationWriteFailed";
        payload["event"] = std::move(event);
        emitter.emit("agent-event", payload);
    }
    return written;
}

}  // namespace vorn

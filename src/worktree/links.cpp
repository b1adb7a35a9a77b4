/*
 * Puts a source file at a destination as a symbolic link or, where links are refused, as a copy
 * that keeps holes, and keeps a JSON record of such placements in the worktree. link_file chooses
 * between the two, with copy_file_exclusive, copy_contents and copy_range as the copying path
 * beneath it. Records come in through parse_state and go out through save_state, keyed by
 * normalized relative path. Changes that depend on the present records go through
 * update_worktree_state, which holds the file's lock from load to save.
 */
#include "worktree/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <vector>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "git_ops/git_values.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bounded_read.hpp"
#include "base/json_text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinksLog = "vorn_lib::worktree::links";

// Takes the number as an argument so that a caller can save errno before a close or unlink
// overwrites it.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Whether this process may make symbolic links at all: a link in the temporary folder.
bool probe_symlink_privilege() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return false;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const fs::path target = tmp / ("vorn-symlink-target-" + std::to_string(nanos));
    const fs::path link = tmp / ("vorn-symlink-probe-" + std::to_string(nanos));
    // O_EXCL and O_NOFOLLOW make a name already present in the shared temporary folder a failure,
    // so nothing existing is written to. The probe then answers false and files are copied
    // instead.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool wrote = ::write(fd, "vorn probe", 10) == 10;
    ::close(fd);
    bool ok = false;
    if (wrote) ok = ::symlink(target.c_str(), link.c_str()) == 0;
    ::unlink(link.c_str());
    ::unlink(target.c_str());
    return ok;
}

// The probe runs once per process and its answer is kept, so a permission that changes later goes
// unnoticed here. link_file therefore still handles a refusal after a positive answer.
bool symlinks_allowed() {
    static std::once_flag once;
    static bool allowed = false;
    std::call_once(once, [] { allowed = probe_symlink_privilege(); });
    return allowed;
}

// The file system cannot hold (or we may not make) a link here: only then copy.
bool link_refused(int e) { return e == EPERM || e == EOPNOTSUPP; }

// Accepts both shapes of a record: the pair ["conf/a.json", "copy"] and the object with `rel_path`
// and `mode`. The path is returned as spelled; parse_state normalizes it for the key.
Result<TrackedLink, std::string> tracked_from_json(const nlohmann::json& v) {
    std::string rel;
    LinkMode mode = LinkMode::Symlink;
    if (v.is_array()) {
        if (v.size() != 2) return err_text("invalid length " + std::to_string(v.size()) + ", expected 2 elements");
        if (!v[0].is_string() || !v[1].is_string()) return err_text("invalid type in TrackedLink");
        rel = v[0].get<std::string>();
        TRY(mode, parse_link_mode(v[1].get<std::string>()));
        return TrackedLink{rel, mode};
    }
    if (!v.is_object()) return err_text("invalid type: expected struct TrackedLink");
    auto p = v.find("rel_path");
    if (p == v.end()) return err_text("missing field `rel_path`");
    auto m = v.find("mode");
    if (m == v.end()) return err_text("missing field `mode`");
    if (!p->is_string() || !m->is_string()) return err_text("invalid type in TrackedLink");
    rel = p->get<std::string>();
    TRY(mode, parse_link_mode(m->get<std::string>()));
    return TrackedLink{rel, mode};
}

// One bad entry fails the whole record, so a partly readable file is never taken for a complete
// one. A missing `tracked` or `version` is accepted, and a missing `tracked` gives no links.
Result<TrackedLinks, std::string> parse_state(std::string_view bytes) {
    TRY(nlohmann::json v, parse_json_strict(bytes));
    if (!v.is_object()) return err_text("invalid type: expected struct WorktreeState");
    TrackedLinks out;
    if (auto t = v.find("tracked"); t != v.end()) {
        if (!t->is_array()) return err_text("invalid type: expected a sequence");
        for (const auto& e : *t) {
            TRY(TrackedLink link, tracked_from_json(e));
            // Only the key is normalized. Entries spelled "a\b/" and "a/b" share the key "a/b",
            // and the later one wins.
            out[normalize_rel_path(link.rel_path)] = link;
        }
    }
    // Any non-negative integer passes, whatever its value; -1, 1.5 and "1" do not.
    if (auto ver = v.find("version"); ver != v.end() && !ver->is_number_unsigned()) return err_text("invalid version");
    return out;
}

}  // namespace

// This spelling goes into the record and must stay readable by parse_link_mode, which matches case
// and so refuses the capitalized debug form.
std::string_view link_mode_text(LinkMode mode) { return mode == LinkMode::Symlink ? "symlink" : "copy"; }
std::string_view link_mode_debug(LinkMode mode) { return mode == LinkMode::Symlink ? "Symlink" : "Copy"; }

Result<LinkMode, std::string> parse_link_mode(std::string_view text) {
    if (text == "symlink") return LinkMode::Symlink;
    if (text == "copy") return LinkMode::Copy;
    return err_text("unknown LinkMode: " + std::string(text));
}

// Turns "conf\sub//" into "conf/sub". A lone "/" stays, and doubled slashes or dots inside the
// path are left alone.
std::string normalize_rel_path(std::string_view rel) {
    std::string out(rel);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// A path ending in a separator has an empty last component, and parent_path drops just that:
// "a/b/" becomes "a/b". The root has no relative part, so the loop stops there.
fs::path without_trailing_separator(fs::path p) {
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

// Looks at the entry itself, so a link whose target is gone still counts as existing, while
// is_dir_followed says false for it. Any lstat failure also reads as absent.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Unlike normalize_rel_path, this reduces "/" to an empty string.
std::string trim_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

namespace {

// Moves [off, end) of `in` to the same place in `out`: the kernel copies (sharing blocks
// where the file system can), a small buffer only where it cannot.
std::error_code copy_range(int in, int out, off_t off, off_t end) {
    bool kernel = true;
    while (off < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - off, off_t{1} << 30));
        if (kernel) {
            // Explicit offsets leave the descriptors' own positions out of it, and `off` always
            // marks what is done, so the buffer loop can resume exactly where the kernel copy
            // stopped.
            off_t in_off = off, out_off = off;
            const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
            if (n > 0) {
                off += n;
                continue;
            }
            if (n == 0) return errno_code(EIO);  // the file shrank under us
            if (errno == EINTR) continue;
            // These errors mean the kernel cannot copy between this pair of files, so the rest
            // goes through the buffer. Others, such as a full disk, would fail there too and are
            // returned.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return errno_code(errno);
            kernel = false;
        }
        // One buffer of 1 MiB per thread, reused across calls, so that parallel copies do not
        // share it.
        static thread_local std::vector<char> buf(1 << 20);
        const ssize_t r = ::pread(in, buf.data(), std::min(want, buf.size()), off);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        if (r == 0) return errno_code(EIO);
        // pwrite may take fewer bytes than offered, so the remainder is offered again until the
        // block is written.
        for (ssize_t done = 0; done < r;) {
            const ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(r - done), off + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno_code(errno);
            }
            done += w;
        }
        off += r;
    }
    return {};
}

}  // namespace

// Copies up to the size the caller measured; bytes appended later are left out. For a 10 MiB file
// with data only from 4 to 5 MiB, the first seek lands on 4, the hole is found at 5, that range is
// copied, and the next seek ends the loop with ENXIO.
std::error_code copy_contents(int in, int out, std::uint64_t size) {
    const off_t total = static_cast<off_t>(size);
    off_t pos = 0;
    while (pos < total) {
        // Only the data is copied; holes stay holes (and cost nothing to copy).
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            data = pos;                 // no hole support: everything is data
        }
        if (data >= total) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        // Without a usable answer, or with a hole past the measured size, the rest up to `total`
        // is treated as data.
        if (hole < 0 || hole > total) hole = total;
        if (auto ec = copy_range(in, out, data, hole)) return ec;
        pos = hole;
    }
    // Sets the full length when the file ends in a hole, since no write reached that far; the 10
    // MiB example would otherwise end at 5 MiB.
    if (::ftruncate(out, total) != 0) return errno_code(errno);
    return {};
}

// The destination must not exist: an entry already there gives EEXIST and is left untouched,
// because the unlink at the end is reached only after this call created the file.
std::error_code copy_file_exclusive(const fs::path& source, const fs::path& dest) {
    // Non-blocking, so that a FIFO placed where a file was expected is refused below rather
    // than waited on; it changes nothing for a regular file.
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno_code(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = ::fstat(in, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(in);
        return errno_code(e);
    }
    // Carries over the permission bits, narrowed by the umask, without set-id or sticky bits. A
    // read-only mode does not hinder the copy, as it applies to later opens.
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return errno_code(e);
    }
    std::error_code result = copy_contents(in, out, static_cast<std::uint64_t>(st.st_size));
    ::close(in);
    // Some file systems report a failed write only at close, so that counts as a failed copy. An
    // earlier error is kept in preference.
    if (::close(out) != 0 && !result) result = errno_code(errno);
    // A half-written copy of ours is not left behind.
    if (result) ::unlink(dest.c_str());
    return result;
}

// Returns the mode actually used, which is the one to record. The link stores `source` as given,
// so a relative path would be resolved from the folder of `dest`.
Result<LinkMode, std::error_code> link_file(const fs::path& source, const fs::path& dest) {
    if (symlinks_allowed()) {
        if (::symlink(source.c_str(), dest.c_str()) == 0) return LinkMode::Symlink;
        const int e = errno;
        // Only a refusal of links leads to a copy; an occupied destination or a missing parent
        // folder is returned as the error.
        if (!link_refused(e)) return Err{errno_code(e)};
        log::warn(kLinksLog, "file symlink failed despite privilege probe (falling back to copy): {}",
                  errno_code(e).message());
    }
    if (auto ec = copy_file_exclusive(source, dest)) return Err{ec};
    return LinkMode::Copy;
}

std::error_code create_junction(const fs::path& source, const fs::path& dest) {
    if (::symlink(source.c_str(), dest.c_str()) != 0) return errno_code(errno);
    return {};
}

bool is_safe_rel_path(std::string_view rel) { return is_git_value(GitValue::Path, rel); }

// The candidate need not exist: the nearest ancestor that resolves is compared instead. With root
// /w/t and no .vorn yet, /w/t/.vorn climbs to /w/t and passes; if .vorn links to /home/x, it
// resolves there and fails. The root counts as within itself.
bool is_within(const fs::path& root, const fs::path& candidate) {
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return false;
    fs::path probe = candidate.is_absolute() ? candidate : fs::absolute(candidate, ec);
    if (ec) return false;
    for (;;) {
        std::error_code cec;
        fs::path canon = fs::canonical(probe, cec);
        if (!cec) {
            auto r = canon_root.begin();
            auto c = canon.begin();
            for (; r != canon_root.end(); ++r, ++c) {
                // Comparing whole components keeps /w/t2 from passing as inside /w/t, as a text
                // prefix would.
                if (c == canon.end() || *r != *c) return false;
            }
            return true;
        }
        if (!probe.has_relative_path()) return false;
        fs::path parent = probe.parent_path();
        if (parent == probe) return false;
        probe = parent;
    }
}

fs::path worktree_state_path(const fs::path& worktree) { return worktree / ".vorn" / "worktree-state.json"; }

Result<std::string, std::error_code> read_file_bytes(const fs::path& p, std::uint64_t limit) {
    return read_file_bounded(p, BoundedRead{limit, true});
}

std::string json_error_text(std::string_view text) { return json_parse_error_text(text); }

Result<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    // One set of keys per open object, innermost last. {"a":{"x":1},"b":{"x":2}} passes because
    // each x has its own set, while {"x":1,"x":2} is refused; the parser alone would silently keep
    // one of the values.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    const nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) {
            keys.emplace_back();
        } else if (ev == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == E::key && !keys.empty() && parsed.is_string()) {
            if (!keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
                duplicate = parsed.get<std::string>();
            }
        }
        return true;
    };
    nlohmann::json v = parse_json_bounded<nlohmann::json>(text, cb);
    if (v.is_discarded()) return err_text(json_error_text(text));
    if (!duplicate.empty()) return err_text("duplicate field `" + duplicate + "`");
    return v;
}

// Absent, unreadable and damaged records all come back as no links. tracked_symlink_paths is the
// one that reports a failure to its caller.
TrackedLinks load_worktree_state(const fs::path& worktree) {
    const fs::path file = worktree_state_path(worktree);
    auto bytes = read_file_bytes(file, kLinkStateLimit);
    if (!bytes) return {};
    auto parsed = parse_state(*bytes);
    if (!parsed) {
        // Left where it is (the listing reports it); the next save moves it aside first.
        log::warn(kLinksLog, "link records {} cannot be read: {}", file.string(), parsed.error());
        return {};
    }
    return std::move(parsed).value();
}

namespace {

// `locked` is true when the caller already holds the file's lock, as update_worktree_state does.
void save_state(const fs::path& worktree, const TrackedLinks& links, bool locked) {
    const fs::path dir = worktree / ".vorn";
    // An agent may have made .vorn a link out of its worktree; the state is then not written.
    if (!is_within(worktree, dir)) {
        log::warn(kLinksLog, "link state not saved: {} leads outside the worktree", dir.string());
        return;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Checked again because, before the folder existed, only its nearest existing ancestor could
    // be judged.
    if (!is_within(worktree, dir)) return;
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["tracked"] = nlohmann::ordered_json::array();
    for (const auto& [key, link] : links) {
        nlohmann::ordered_json e;
        // Writes the original spelling rather than the key, which parse_state derives again on
        // load.
        e["rel_path"] = link.rel_path;
        e["mode"] = link_mode_text(link.mode);
        doc["tracked"].push_back(std::move(e));
    }
    // Invalid UTF-8 in a path is written as a replacement character; the default handler would
    // throw instead.
    const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const fs::path file = worktree_state_path(worktree);
    // A damaged file is moved aside, never written over: its records stay for the user.
    if (auto bytes = read_file_bytes(file, kLinkStateLimit); bytes && !parse_state(*bytes)) {
        fs::path kept;
        if (auto kept_ec = keep_aside(file, kept)) {
            log::warn(kLinksLog, "link records {} are damaged and cannot be moved aside ({}); not written over",
                      file.string(), kept_ec.message());
            return;
        }
        log::warn(kLinksLog, "link records {} were damaged; kept as {}", file.string(), kept.string());
    }
    (void)write_file_atomic(file, text, locked);
}

}  // namespace

// Replaces the whole record with `links`. Entries another writer saved since these were loaded are
// lost, so an incremental change belongs in update_worktree_state.
void save_worktree_state(const fs::path& worktree, const TrackedLinks& links) { save_state(worktree, links, false); }

void update_worktree_state(const fs::path& worktree, const std::function<void(TrackedLinks&)>& change) {
    // Held across load, change and save, so that of two calls each adding a link, the second
    // starts from what the first saved.
    std::lock_guard lk(file_lock(worktree_state_path(worktree)));
    TrackedLinks state = load_worktree_state(worktree);
    change(state);
    save_state(worktree, state, true);
}

// More lenient than parse_state: entries it cannot use, the pair form included, are skipped, and
// repeated keys are not refused. No file means an empty list, but one that cannot be read or
// parsed is an error.
Result<std::vector<std::string>, std::string> tracked_symlink_paths(const fs::path& worktree) {
    const fs::path p = worktree_state_path(worktree);
    if (!entry_exists(p)) return std::vector<std::string>{};
    auto bytes = read_file_bytes(p, kLinkStateLimit);
    if (!bytes) return err_text(bytes.error().message());
    nlohmann::json v = parse_json_bounded<nlohmann::json>(*bytes);
    if (v.is_discarded()) return err_text(json_error_text(*bytes));
    std::vector<std::string> out;
    if (!v.is_object()) return out;
    auto t = v.find("tracked");
    if (t == v.end() || !t->is_array()) return out;
    for (const auto& e : *t) {
        if (!e.is_object()) continue;
        auto m = e.find("mode");
        auto r = e.find("rel_path");
        if (m == e.end() || r == e.end() || !m->is_string() || !r->is_string()) continue;
        if (m->get<std::string>() != "symlink") continue;
        out.push_back(normalize_rel_path(r->get<std::string>()));
    }
    return out;
}

}  // namespace vorn

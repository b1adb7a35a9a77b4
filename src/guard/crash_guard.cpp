/*
 * Detects a version that keeps starting without ending cleanly, and puts the previously backed-up
 * program files back in its place. At startup run_crash_guard records the launch, looks for a
 * loop, and then either hands over to a shell script and ends the process or schedules the mark
 * that calls this version stable. The script waits on a pipe whose writing end this process holds,
 * so files are replaced after the process is gone. The state lives in files of one data folder,
 * and changes to the launch records happen under that file's lock. A rollback needs both a stable
 * mark and the folder backup_installation fills.
 */
#include "guard/crash_guard.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/detached.hpp"
#include "base/text.hpp"
#include "worktree/links.hpp"
#include "base/json_text.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCrashGuardLog = "vorn_lib::crash_guard";
constexpr std::string_view kSetupTarget = "vorn_lib";

constexpr std::string_view kLaunches = "launches.json";
constexpr std::string_view kStable = "stable-version.json";
// A folder, not a file; the staging and set-aside folders of backup_installation use this name as
// their prefix.
constexpr std::string_view kPrevious = "previous-version";
// Left by backup_installation and consumed by the next record_launch, so one start after a backup
// goes uncounted.
constexpr std::string_view kJustUpdated = ".just-updated";
// Appears when the script renames the prepared record to this name; take_rollback_info reads and
// removes it.
constexpr std::string_view kRollbackInfo = "rollback-info.json";
// Prepared before the script starts; the script publishes it only once the old
// installation is back in place.
constexpr std::string_view kRollbackPending = "rollback-info.json.pending";

// Gets every path as an argument; nothing is pasted into its text.
constexpr std::string_view kRollbackScript = R"SH(#!/bin/sh
# Puts this program's own files back from their backup once the program that started us has
# ended. Only the files the backup holds are replaced, each by a rename; nothing else in the
# installation folder is touched, so other programs installed beside us stay as they are.
# $1 backup folder, $2 installation folder, $3 program in it, $4 prepared record, $5 record
# Our stdin is a pipe that only that program could write: end of file means it has gone.
cat >/dev/null
backup=$1 install=$2 program=$3 pending=$4 record=$5
ok=1
for path in "$backup"/* "$backup"/.[!.]*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name=${path##*/}
    staged="$install/.$name.rollback-new"
    rm -f -- "$staged"
    if cp -a -- "$path" "$staged" && mv -f -- "$staged" "$install/$name"; then
        :
    else
        rm -f -- "$staged"
        ok=0
    fi
done
if [ $ok = 1 ]; then
    mv -f -- "$pending" "$record"
    rm -f -- "$0"
    exec "$install/$program" </dev/null
fi
rm -f -- "$pending" "$0"
)SH";

// A clock set back must not wrap the unsigned difference: now=100 and then=160 give 0, so a
// timestamp from the future counts as fresh.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The text form is 36 characters, and the 37th byte holds the terminating zero.
std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    char out[37];
    uuid_unparse_lower(u, out);
    return out;
}

// Bytes that are not valid UTF-8 are replaced; the library's default handler would throw on them.
std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// An empty file gives an empty string; nothing is returned when the file cannot be opened or the
// read breaks.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

AppResult<Unit> write_text(const fs::path& p, std::string_view text) {
    if (auto ec = write_file_atomic(p, text)) return Err{app_error_from_io(ec)};
    return Unit{};
}

// A folder that already exists is no error, so callers may run this before each write.
AppResult<Unit> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err{app_error_from_io(ec)};
    return Unit{};
}

// Both versions must be present as strings, or the whole record is refused; other keys are
// ignored.
std::optional<RollbackInfo> parse_rollback_info(const std::string& text) {
    const auto j = parse_json_bounded<nlohmann::json>(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto cur = j.find("current_version");
    const auto prev = j.find("previous_version");
    if (cur == j.end() || prev == j.end() || !cur->is_string() || !prev->is_string()) return std::nullopt;
    return RollbackInfo{cur->get<std::string>(), prev->get<std::string>()};
}

// The start this process wrote to the launch file, with its folder, kept so that a clean exit can
// take back exactly that entry.
struct RecordedStart {
    std::mutex m;
    std::optional<std::pair<fs::path, LaunchEntry>> entry;
};
// Built at the first call, which the language makes safe between threads; the mutex inside guards
// the entry afterwards.
RecordedStart& recorded_start() {
    static RecordedStart r;
    return r;
}

}  // namespace

Json rollback_info_json(const RollbackInfo& info) {
    Json o = Json::object();
    o["current_version"] = info.current_version;
    o["previous_version"] = info.previous_version;
    return o;
}

AppResult<fs::path> crash_guard_dir() {
    auto d = app_data_dir();
    if (!d.ok()) return Err{err::InvalidPath("Cannot determine config directory")};
    return *d;
}

namespace {
// The launch records, or nothing when the file is there but does not read as them.
std::optional<std::vector<LaunchEntry>> read_launches(const fs::path& dir) {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as present and then fails to read,
    // instead of passing for an empty history.
    if (!fs::exists(fs::symlink_status(dir / kLaunches, ec))) return std::vector<LaunchEntry>{};
    auto text = read_text(dir / kLaunches);
    if (!text) return std::nullopt;
    const auto j = parse_json_bounded<nlohmann::json>(*text);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<LaunchEntry> out;
    for (const auto& e : j) {
        // One bad entry rejects the whole file, because a partly read list would lose the rest at
        // the next write. A timestamp of -5 or 1.5 is not an unsigned number and is refused too.
        if (!e.is_object()) return std::nullopt;
        const auto ts = e.find("timestamp");
        const auto ver = e.find("version");
        if (ts == e.end() || ver == e.end() || !ts->is_number_unsigned() || !ver->is_string()) return std::nullopt;
        out.push_back({ts->get<std::uint64_t>(), ver->get<std::string>()});
    }
    return out;
}

// For a change of the records, under the file's lock: a damaged file is moved aside (and
// logged) rather than written over, and the records start anew.
std::vector<LaunchEntry> launches_for_change(const fs::path& dir) {
    if (auto read = read_launches(dir)) return std::move(*read);
    fs::path kept;
    if (auto ec = keep_aside(dir / kLaunches, kept))
        log::warn(kCrashGuardLog, "crash_guard: {} cannot be read nor moved aside: {}", (dir / kLaunches).string(),
                  ec.message());
    else
        log::warn(kCrashGuardLog, "crash_guard: {} cannot be read; it was kept as {}", (dir / kLaunches).string(),
                  kept.string());
    return {};
}
}  // namespace

// For reading alone: a damaged file counts as no launches and stays where it is, since moving it
// aside is left to the functions that change the records.
std::vector<LaunchEntry> load_launches(const fs::path& dir) {
    return read_launches(dir).value_or(std::vector<LaunchEntry>{});
}

namespace {
// With `locked`, the caller holds file_lock of the launch file across its read and write.
AppResult<Unit> write_launches(const fs::path& dir, const std::vector<LaunchEntry>& launches, bool locked) {
    Json arr = Json::array();
    for (const auto& e : launches) {
        Json o = Json::object();
        o["timestamp"] = e.timestamp;
        o["version"] = e.version;
        arr.push_back(std::move(o));
    }
    if (auto ec = write_file_atomic(dir / kLaunches, pretty(arr), locked)) return Err{app_error_from_io(ec)};
    return Unit{};
}
}  // namespace

// For callers that do not hold the launch file's lock; a function that already holds it calls
// write_launches with `locked` set.
AppResult<Unit> save_launches(const fs::path& dir, const std::vector<LaunchEntry>& launches) {
    return write_launches(dir, launches, false);
}

// Returns the entry it added, so that the caller can hand it to forget_launch later, or an empty
// optional when the start was deliberately not counted.
AppResult<std::optional<LaunchEntry>> record_launch(const fs::path& dir, const std::string& version,
                                                    std::uint64_t now) {
    TRY(Unit made, ensure_dir(dir));
    (void)made;
    std::error_code ec;
    if (fs::exists(dir / kJustUpdated, ec)) {
        // Removed at once, so that the marker excuses a single start and the following ones count
        // again.
        fs::remove(dir / kJustUpdated, ec);
        log::info(kCrashGuardLog, "crash_guard: skipping launch record (just-updated marker found)");
        return std::optional<LaunchEntry>{};
    }
    // Held from the read to the write; otherwise two processes starting together could read the
    // same list and one of the two entries would be lost.
    std::unique_lock lk(file_lock(dir / kLaunches));
    auto launches = launches_for_change(dir);
    const LaunchEntry entry{now, version};
    launches.push_back(entry);
    // Entries are appended, so the oldest stand in front: a list two over the limit loses its
    // first two.
    if (launches.size() > kMaxLaunches) launches.erase(launches.begin(), launches.end() - kMaxLaunches);
    TRY(Unit saved, write_launches(dir, launches, true));
    (void)saved;
    lk.unlock();
    log::info(kCrashGuardLog, "crash_guard: recorded launch for v{}", version);
    return std::optional<LaunchEntry>(entry);
}

void forget_launch(const fs::path& dir, const LaunchEntry& entry) {
    std::lock_guard lk(file_lock(dir / kLaunches));
    auto launches = launches_for_change(dir);
    // Removes one matching entry. If two processes recorded the same second and version, the
    // other's entry remains. An entry already trimmed away leaves nothing to do.
    const auto it = std::find(launches.begin(), launches.end(), entry);
    if (it == launches.end()) return;
    launches.erase(it);
    if (auto saved = write_launches(dir, launches, true); !saved.ok())
        log::warn(kCrashGuardLog, "crash_guard: failed to forget launch: {}", saved.error().to_string());
}

// Answers with a rollback when three things hold: enough recent starts of this version, a stable
// version that differs from it, and a backup folder. Run after record_launch, the count includes
// the current start.
std::optional<RollbackInfo> check_crash_loop(const fs::path& dir, const std::string& version, std::uint64_t now) {
    std::size_t recent = 0;
    // Only this version's starts: an older version crashing says nothing about this one.
    for (const auto& e : load_launches(dir))
        if (e.version == version && age(now, e.timestamp) < kCrashWindowSecs) ++recent;
    if (recent < kCrashLoopStarts) return std::nullopt;

    auto text = read_text(dir / kStable);
    // Without a stable mark no version has yet proven itself, so there is nothing to go back to.
    if (!text) return std::nullopt;
    std::string stable;
    // write_stable stores the version in double quotes; dropping them makes "0.2.4" with or
    // without quotes compare equal to the plain version.
    for (char c : std::string(trim_whitespace(*text)))
        if (c != '"') stable.push_back(c);
    // This version has already run long enough to be marked, so it is not treated as the one to be
    // replaced.
    if (stable == version) return std::nullopt;

    std::error_code ec;
    if (!fs::exists(dir / kPrevious, ec)) {
        log::warn(kCrashGuardLog, "crash_guard: crash loop detected but no previous-version backup exists");
        return std::nullopt;
    }
    log::warn(kCrashGuardLog, "crash_guard: crash loop detected! {} launches in {}s, current={}, stable={}", recent,
              kCrashWindowSecs, version, stable);
    return RollbackInfo{version, stable};
}

// The mark is written first, so a failure while pruning the launches still leaves it in place.
AppResult<Unit> write_stable(const fs::path& dir, const std::string& version, std::uint64_t now) {
    TRY(Unit made, ensure_dir(dir));
    (void)made;
    TRY(Unit written, write_text(dir / kStable, "\"" + version + "\""));
    (void)written;
    std::lock_guard lk(file_lock(dir / kLaunches));
    auto launches = launches_for_change(dir);
    // Entries with a timestamp ahead of `now` have age 0 and are kept.
    std::erase_if(launches, [now](const LaunchEntry& e) { return age(now, e.timestamp) >= kForgetAfterSecs; });
    return write_launches(dir, launches, true);
}

// The mark depends on the process surviving `delay`: if it ends earlier, the timer never fires and
// nothing is written. The version is taken by value because the coroutine outlives the call that
// starts it.
Task<void> mark_stable(std::string version, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    auto dir = crash_guard_dir();
    auto done = dir.ok() ? write_stable(*dir, version, unix_now_secs()) : AppResult<Unit>(Err{dir.error()});
    if (!done.ok()) {
        log::warn(kSetupTarget, "crash_guard: failed to mark stable: {}", done.error().to_string());
        co_return;
    }
    log::info(kCrashGuardLog, "crash_guard: marked v{} as stable", version);
}

// Refuses a bare file name, whose parent is empty, and a program directly under the root: `/vorn`
// has the parent `/`.
AppResult<Installation> installation_of(const fs::path& exe) {
    const fs::path dir = exe.parent_path();
    if (dir.empty() || dir == dir.root_path()) return Err{err::InvalidPath("Cannot find install directory")};
    // Our files are replaced by renames inside the folder.
    if (::access(dir.c_str(), W_OK) != 0)
        return Err{
            err::InvalidPath(fmt::format("Rollback is off: the installation folder {} is not writable", dir.string()))};
    return Installation{exe, dir};
}

std::vector<fs::path> own_files(const Installation& inst) {
    std::vector<fs::path> out{inst.exe};
    // Installed beside the program; the folder may be one shared with other programs.
    const fs::path guard = inst.dir / "vorn-pty-guard";
    std::error_code ec;
    // A link counts as present even if it dangles, and the comparison keeps the file from being
    // listed twice when it is the running program itself.
    if (guard != inst.exe && fs::exists(fs::symlink_status(guard, ec))) out.push_back(guard);
    return out;
}

// The kernel's link names the real file. Started through `vorn -> vorn-0.2.4`, the result is the
// path of `vorn-0.2.4`, which is why backup_set searches the folder for links back to it.
AppResult<Installation> current_installation() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Err{err::InvalidPath("Cannot find current exe: " + ec.message())};
    return installation_of(exe);
}

// Merges into `to`, which must exist: files of the same name are overwritten, others stay. A
// failure midway leaves what was copied so far.
AppResult<Unit> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return Err{app_error_from_io(ec)};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Err{app_error_from_io(ec)};
        const fs::path target = to / it->path().filename();
        // Links are not followed, so a link to a folder is copied as a link and cannot lead the
        // recursion round in a circle.
        const auto type = it->symlink_status(ec).type();
        if (ec) return Err{app_error_from_io(ec)};
        if (type == fs::file_type::directory) {
            fs::create_directories(target, ec);
            if (ec) return Err{app_error_from_io(ec)};
            TRY(Unit copied, copy_dir_recursive(it->path(), target));
            (void)copied;
        } else if (type == fs::file_type::symlink) {
            // Creating a link fails when the name is taken, so an earlier target goes first.
            fs::remove(target, ec);
            fs::copy_symlink(it->path(), target, ec);
            if (ec) return Err{app_error_from_io(ec)};
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) return Err{app_error_from_io(ec)};
        }
    }
    return Unit{};
}

namespace {
// Our files as they are backed up: each of own_files, the file a link among them leads to in
// the installation folder, and the links of that folder that lead to the program.
std::vector<fs::path> backup_set(const Installation& inst) {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path dir = fs::canonical(inst.dir, ec);
    const bool dir_known = !ec;
    // Follows a path through all its links and gives the final file, spelled with inst.dir, if it
    // lies directly in that folder. A link leading elsewhere, say from `bin` into `/opt`, yields
    // nothing.
    const auto resolved_here = [&](const fs::path& p) -> std::optional<fs::path> {
        std::error_code rec;
        const fs::path real = fs::canonical(p, rec);
        if (rec || !dir_known || real.parent_path() != dir) return std::nullopt;
        return inst.dir / real.filename();
    };
    for (const fs::path& file : own_files(inst)) {
        out.push_back(file);
        if (fs::is_symlink(fs::symlink_status(file, ec)))
            if (auto real = resolved_here(file)) out.push_back(*real);
    }
    // Stays empty when the program cannot be resolved; the scan below then adds no links.
    const auto program = resolved_here(inst.exe);
    ec.clear();
    fs::directory_iterator it(inst.dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (!it->is_symlink(sec)) continue;
        const auto real = resolved_here(it->path());
        // With the program `vorn-0.2.4` and a link `vorn` to it, this adds `vorn`. A link already
        // listed above may be added again; backup_installation drops repeated names.
        if (program && real == program) out.push_back(it->path());
    }
    return out;
}

// The file a rollback starts once the backup is back: the program's own name when the backup
// holds it, else the one program file it holds (a versioned file such as `vorn-0.2.4`).
std::string backed_up_program(const fs::path& backup, const Installation& inst) {
    // Example: `vorn-0.2.5` is running and the backup holds `vorn-0.2.4` with the link `vorn`. The
    // own name is missing, the link is not a regular file, so the single candidate `vorn-0.2.4` is
    // chosen.
    const std::string own = inst.exe.filename().string();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup / own, ec))) return own;
    std::vector<std::string> programs;
    for (fs::directory_iterator it(backup, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        const std::string name = it->path().filename().string();
        if (name != "vorn-pty-guard" && it->symlink_status(sec).type() == fs::file_type::regular)
            programs.push_back(name);
    }
    // With no candidate or several the choice would be arbitrary, so the running program's name is
    // used.
    return programs.size() == 1 ? programs.front() : own;
}
}  // namespace

// Builds the new backup in a staging folder and swaps it in by renames, so a failed copy leaves
// the earlier backup untouched.
AppResult<Unit> backup_installation(const fs::path& dir, const Installation& inst) {
    // A copy into a folder inside its own source would never end.
    if (is_within(inst.dir, dir))
        return Err{err::InvalidPath(
            fmt::format("Rollback is off: the installation folder {} holds {}", inst.dir.string(), dir.string()))};
    TRY(Unit made, ensure_dir(dir));
    (void)made;
    // A fresh id for each run keeps the staging and set-aside names clear of folders left by an
    // interrupted one.
    const std::string id = new_uuid();
    const fs::path staged = dir / fmt::format("{}.partial-{}", kPrevious, id);
    const fs::path previous = dir / kPrevious;
    const fs::path old = dir / fmt::format("{}.old-{}", kPrevious, id);
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (ec) return Err{app_error_from_io(ec)};
    // Only our own files: the folder may be the user's shared `bin`. A link among them (the
    // program installed as `vorn -> vorn-0.2.4`) is kept as a link together with the file it
    // leads to, so a rollback brings back the version itself, not a link to a newer one.
    std::set<std::string> taken;
    for (const fs::path& file : backup_set(inst)) {
        if (!taken.insert(file.filename().string()).second) continue;
        const fs::path target = staged / file.filename();
        // Links are tested before regular files and copied as links. Anything else, such as a
        // folder under one of these names, fails the whole backup.
        if (fs::is_symlink(fs::symlink_status(file, ec))) fs::copy_symlink(file, target, ec);
        else if (!fs::is_regular_file(fs::symlink_status(file, ec)))
            ec = std::make_error_code(std::errc::not_supported);
        else fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            // Converted before the clean-up, which reuses `ec` and would overwrite the cause.
            const AppError failed = app_error_from_io(ec);
            fs::remove_all(staged, ec);
            return Err{failed};
        }
    }
    const bool had_backup = fs::exists(previous, ec);
    if (had_backup) {
        // A folder cannot be renamed over one that is not empty, so the earlier backup steps aside
        // first.
        fs::rename(previous, old, ec);
        if (ec) {
            const std::string why = ec.message();
            fs::remove_all(staged, ec);
            return Err{err::InvalidPath("Failed to remove old backup: " + why)};
        }
    }
    fs::rename(staged, previous, ec);
    if (ec) {
        const AppError failed = app_error_from_io(ec);
        // Puts the earlier backup back under its name, so that a rollback still finds one.
        if (had_backup) fs::rename(old, previous, ec);
        fs::remove_all(staged, ec);
        return Err{failed};
    }
    // Deleted once the new backup is in place; a failure here costs disk space and does not fail
    // the backup.
    if (had_backup) fs::remove_all(old, ec);
    {
        // Its existence is the whole message, so the file stays empty. It comes last, so a backup
        // that failed earlier excuses no start.
        std::ofstream marker(dir / kJustUpdated, std::ios::binary | std::ios::trunc);
        if (!marker) return Err{app_error_from_errno(errno ? errno : EIO)};
    }
    log::info(kCrashGuardLog, "crash_guard: backed up current version from {}", inst.dir.string());
    return Unit{};
}

// Starts the script and returns its process id, the pipe's writing end and the script's path. The
// caller must keep that end open until it exits: closing it is the signal to begin replacing
// files.
AppResult<StartedRollback> start_rollback(const fs::path& dir, const Installation& inst, const RollbackInfo& info,
                                          const fs::path& temp_dir) {
    const fs::path previous = dir / kPrevious;
    std::error_code ec;
    if (!fs::is_directory(previous, ec)) return Err{err::InvalidPath("No previous-version backup directory found")};
    const fs::path pending = dir / kRollbackPending;
    TRY(Unit prepared, write_text(pending, pretty(rollback_info_json(info))));
    (void)prepared;

    const fs::path script = temp_dir / fmt::format("vorn-rollback-{}.sh", new_uuid());
    {
        // Exclusive and without following links: the temporary folder is shared.
        const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) {
            // Saved first, because removing the pending record may change errno.
            const int err = errno;
            fs::remove(pending, ec);
            return Err{app_error_from_errno(err)};
        }
        const ssize_t n = ::write(fd, kRollbackScript.data(), kRollbackScript.size());
        const int err = errno;
        ::close(fd);
        // A short write counts as failure as well, since half a script must not run. errno has
        // meaning only when n is negative, so a short count is reported as EIO.
        if (n != static_cast<ssize_t>(kRollbackScript.size())) {
            fs::remove(script, ec);
            fs::remove(pending, ec);
            return Err{app_error_from_errno(n < 0 ? err : EIO)};
        }
    }

    log::warn(kCrashGuardLog, "crash_guard: executing rollback from v{} to v{}", info.current_version,
              info.previous_version);
    // Close-on-exec matters for the writing end: a shell that inherited it would keep its own
    // stdin open and wait forever.
    auto pipe = platform::cloexec_pipe();
    Result<pid_t, int> spawned =
        pipe.ok() ? platform::spawn_session_leader(
                        "/bin/sh",
                        {script.string(), previous.string(), inst.dir.string(), backed_up_program(previous, inst),
                         pending.string(), (dir / kRollbackInfo).string()},
                        pipe->first)
                  : Result<pid_t, int>(Err{pipe.error()});
    // The reading end now belongs to the script; this copy is of no use whether or not the spawn
    // succeeded.
    if (pipe.ok()) ::close(pipe->first);
    if (!spawned.ok()) {
        if (pipe.ok()) ::close(pipe->second);
        fs::remove(script, ec);
        fs::remove(pending, ec);
        return Err{err::SpawnFailed("Failed to spawn rollback script: " +
                                    std::error_code(spawned.error(), std::generic_category()).message())};
    }
    // The starts that led here are dropped, so the program begins with an empty history after the
    // rollback.
    fs::remove(dir / kLaunches, ec);
    return StartedRollback{*spawned, pipe->second, script};
}

// Returns only when the rollback could not be started. On success the process ends here without
// running destructors or exit handlers, and the kernel closes the pipe.
AppError execute_rollback(const fs::path& dir, const RollbackInfo& info) {
    auto inst = current_installation();
    if (!inst.ok()) return inst.error();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return app_error_from_io(ec);
    auto started = start_rollback(dir, *inst, info, temp);
    if (!started.ok()) return started.error();
    // At once: the script waits for our end, which closes its pipe.
    std::_Exit(0);
}

// Hands the record out once. It is removed even when it does not parse, so a damaged one is not
// met again at each start; the result is then empty, as if there were none.
AppResult<std::optional<RollbackInfo>> take_rollback_info(const fs::path& dir) {
    const fs::path path = dir / kRollbackInfo;
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<RollbackInfo>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err{app_error_from_errno(errno ? errno : EIO)};
    std::ostringstream s;
    s << in.rdbuf();
    in.close();
    fs::remove(path, ec);
    auto info = parse_rollback_info(s.str());
    if (!info) log::warn(kCrashGuardLog, "crash_guard: corrupt rollback-info.json, ignoring");
    return info;
}

void run_crash_guard(Runtime& rt) {
    const std::string version = VORN_VERSION;
    auto dir = crash_guard_dir();
    if (!dir.ok()) {
        log::warn(kSetupTarget, "crash_guard: failed to record launch: {}", dir.error().to_string());
    } else {
        // Recorded before the check, so that the current start counts towards the loop.
        auto recorded = record_launch(*dir, version, unix_now_secs());
        if (!recorded.ok()) {
            log::warn(kSetupTarget, "crash_guard: failed to record launch: {}", recorded.error().to_string());
        } else if (*recorded) {
            // Kept for crash_guard_clean_exit; a start that was skipped or could not be recorded
            // leaves nothing to take back.
            std::lock_guard lk(recorded_start().m);
            recorded_start().entry = std::make_pair(*dir, **recorded);
        }
        if (auto info = check_crash_loop(*dir, version, unix_now_secs())) {
            log::warn(kSetupTarget, "crash_guard: initiating rollback");
            // Coming back from this call means failure; the program then carries on with the
            // current version.
            const AppError failed = execute_rollback(*dir, *info);
            log::error(kSetupTarget, "crash_guard: rollback failed: {}", failed.to_string());
        }
    }
    // Reached whenever no rollback took over, even if recording the launch failed.
    spawn_detached(rt.executor(), mark_stable(version));
}

// Takes this process's start out of the records, so that quitting normally several times in a row
// does not look like a crash loop. The entry is moved out under the mutex, which makes a second
// call do nothing, and the file is changed after the mutex is released.
void crash_guard_clean_exit() {
    std::optional<std::pair<fs::path, LaunchEntry>> entry;
    {
        std::lock_guard lk(recorded_start().m);
        entry = std::exchange(recorded_start().entry, std::nullopt);
    }
    if (entry) forget_launch(entry->first, entry->second);
}

}  // namespace vorn

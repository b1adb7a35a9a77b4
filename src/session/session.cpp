/*
 * Keeps one session file per data folder: converts records to and from JSON, writes the file at
 * once or on a thread pool, and rescues what it can from a damaged one. Loading first tries a
 * strict read of the whole text and falls back to salvage, which uses the same read_agent and
 * read_link record by record. Queued saves wait in one process-wide BackgroundSaves and are
 * numbered; one whose number is not above the last recorded for its folder is skipped. File access
 * happens under session_write_lock, and the mutex inside BackgroundSaves is taken after it, never
 * before.
 */
#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "base/args.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

using args_detail::invalid_type;

// Indexed by the numeric value of ChainStatus both when writing and when reading, so the order
// here must follow the enum.
const char* const kStatusNames[] = {"Pending", "Triggered", "Skipped", "Failed"};

// A place in the session: errors name where its object ended in the text, when it was read
// from one (the end of the text for the root when that is not an object).
struct Where {
    // Null for JSON that did not come from a text; messages then carry no position.
    const PositionedJson* doc = nullptr;
    // Slash-joined from the root, which is the empty string, as in /chains/0/successor_config.
    std::string path;
    Where at(std::string_view child) const { return Where{doc, path + "/" + std::string(child)}; }
    Where at(std::size_t i) const { return at(std::to_string(i)); }
    Err<std::string> fail(std::string msg) const {
        if (doc) {
            const PositionedJson::End* e = doc->find(path);
            // Only objects give a position: when /agents/2 is a string its error gets none, while
            // a field missing from an object there is placed at that object's end.
            if (e && e->kind != PositionedJson::Kind::Object) e = nullptr;
            if (!e && path.empty()) e = &doc->text_end;
            if (e) msg += fmt::format(" at line {} column {}", e->line, e->column);
        }
        return Err<std::string>{std::move(msg)};
    }
};

Err<std::string> missing(const Where& w, std::string_view key) {
    return w.fail(fmt::format("missing field `{}`", key));
}

Result<std::string, std::string> read_text(const Json& v, const Where& w) {
    if (!v.is_string()) return w.fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Stops at the first entry that is not a string. The error is placed at the object owning the
// list, since `w` is not moved down to the entry.
Result<std::vector<std::string>, std::string> read_texts(const Json& v, const Where& w) {
    if (!v.is_array()) return w.fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return w.fail(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::optional<std::int64_t>, std::string> read_i64(const Json& v, const Where& w) {
    if (v.is_null()) return std::optional<std::int64_t>{};
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the
    // integer test and would not fit the signed result; the second condition refuses it. Negative
    // numbers are not unsigned and pass.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return std::optional<std::int64_t>(v.get<std::int64_t>());
    return w.fail(invalid_type(v, "i64"));
}

Result<ChainLink, std::string> read_link(const Json& v, const Where& w) {
    if (!v.is_object()) return w.fail(invalid_type(v, "struct ChainLink"));
    ChainLink link;
    // All four are tested before any is read, because operator[] on a const JSON object requires
    // the key to exist. The first one missing in this order is reported.
    for (auto key : {"chain_id", "predecessor_id", "successor_config", "status"})
        if (!v.contains(key)) return missing(w, key);
    TRY(link.chain_id, read_text(v["chain_id"], w));
    TRY(link.predecessor_id, read_text(v["predecessor_id"], w));
    TRY(std::string status, read_text(v["status"], w));
    bool known = false;
    for (std::uint8_t i = 0; i < 4; ++i) {
        if (status == kStatusNames[i]) {
            link.status = static_cast<ChainStatus>(i);
            known = true;
        }
    }
    if (!known)
        return w.fail(
            fmt::format("unknown variant `{}`, expected one of `Pending`, `Triggered`, `Skipped`, `Failed`", status));
    const Json& s = v["successor_config"];
    // Errors about the inner fields are placed at the end of this inner object, not of the link.
    const Where sw = w.at("successor_config");
    if (!s.is_object()) return sw.fail(invalid_type(s, "struct SuccessorConfig"));
    for (auto key : {"workspace", "instruction", "name"})
        if (!s.contains(key)) return missing(sw, key);
    TRY(link.successor_config.workspace, read_text(s["workspace"], sw));
    TRY(link.successor_config.instruction, read_text(s["instruction"], sw));
    TRY(link.successor_config.name, read_text(s["name"], sw));
    // Optional: without it the link keeps the agent type a new ChainLink starts with. An unknown
    // name is an error and does not fall back to that.
    if (s.contains("agent_type")) {
        TRY(std::string kind, read_text(s["agent_type"], sw));
        auto parsed = agent_type_from_name(kind);
        if (!parsed)
            return sw.fail(
                fmt::format("unknown variant `{}`, expected one of `ClaudeCode`, `Codex`, `KimiCode`", kind));
        link.successor_config.agent_type = *parsed;
    }
    return link;
}

// Only `info` is required. A null pid, title or time counts as absent, but a null terminal_buffer
// or user_input_history is an error because read_texts wants an array.
Result<PersistedAgent, std::string> read_agent(const Json& v, const Where& w) {
    if (!v.is_object()) return w.fail(invalid_type(v, "struct PersistedAgent"));
    if (!v.contains("info")) return missing(w, "info");
    PersistedAgent a;
    auto info = agent_info_from_json(v["info"]);
    if (!info.ok()) return w.at("info").fail(info.error());
    a.info = std::move(*info);
    if (auto it = v.find("pid"); it != v.end() && !it->is_null()) {
        // A negative number is refused, and so is an unsigned one above 4294967295; both are
        // reported as not being a u32.
        if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
            (it->is_number_unsigned() && it->get<std::uint64_t>() > UINT32_MAX))
            return w.fail(invalid_type(*it, "u32"));
        a.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = v.find("title"); it != v.end() && !it->is_null()) {
        TRY(std::string t, read_text(*it, w));
        a.title = std::move(t);
    }
    if (auto it = v.find("terminal_buffer"); it != v.end()) {
        TRY(a.terminal_buffer, read_texts(*it, w));
    }
    if (auto it = v.find("last_activity_at"); it != v.end()) {
        TRY(a.last_activity_at, read_i64(*it, w));
    }
    if (auto it = v.find("user_input_history"); it != v.end()) {
        TRY(a.user_input_history, read_texts(*it, w));
    }
    if (auto it = v.find("task_started_at"); it != v.end()) {
        TRY(a.task_started_at, read_i64(*it, w));
    }
    return a;
}

// All or nothing: the first record that does not read fails the whole session, and load_session
// then turns to salvage. An absent workspace_order is accepted and stays empty.
Result<SessionData, std::string> read_session(const Json& v, const Where& w) {
    if (!v.is_object()) return w.fail(invalid_type(v, "struct SessionData"));
    for (auto key : {"agents", "chains", "saved_at"})
        if (!v.contains(key)) return missing(w, key);
    SessionData d;
    const Json& agents = v["agents"];
    if (!agents.is_array()) return w.fail(invalid_type(agents, "a sequence"));
    for (std::size_t i = 0; i < agents.size(); ++i) {
        TRY(PersistedAgent a, read_agent(agents[i], w.at("agents").at(i)));
        d.agents.push_back(std::move(a));
    }
    const Json& chains = v["chains"];
    if (!chains.is_array()) return w.fail(invalid_type(chains, "a sequence"));
    for (std::size_t i = 0; i < chains.size(); ++i) {
        TRY(ChainLink l, read_link(chains[i], w.at("chains").at(i)));
        d.chains.push_back(std::move(l));
    }
    TRY(d.saved_at, read_text(v["saved_at"], w));
    if (auto it = v.find("workspace_order"); it != v.end()) {
        TRY(d.workspace_order, read_texts(*it, w));
    }
    return d;
}

// One lock for the session files of all data folders. Where BackgroundSaves::m is needed too, this
// one comes first; taking them the other way round could deadlock with write_waiting_locked.
std::mutex& session_write_lock() {
    static std::mutex m;
    return m;
}

// Saves handed to the background, by data folder. Each gets a number; a file only ever
// moves forward (a save overtaken by a later one, or made before a clear, is never written),
// and a save still waiting is written first by any other reader or writer of the file.
struct BackgroundSaves {
    std::mutex m;  // over the members below; never held while writing
    // The last number handed out, shared by all folders. The first save gets 1, which is above the
    // 0 that a folder with no entry in `written` starts from.
    std::uint64_t next = 0;
    // At most one save per folder: a newer one replaces it, so a burst of saves costs few writes.
    std::map<fs::path, std::pair<std::uint64_t, SessionData>> waiting;
    bool draining = false;
    std::map<fs::path, AppError> failed;        // a background save that failed, not yet told
    std::map<fs::path, std::uint64_t> written;  // the newest number in each file
};

BackgroundSaves& background_saves() {
    static BackgroundSaves b;
    return b;
}

AppResult<Unit> write_locked(const fs::path& data_dir, const SessionData& data);

// With session_write_lock held: the save waiting for `data_dir` (every waiting one when
// empty), when newer than its file.
void write_waiting_locked(const fs::path& data_dir) {
    auto& b = background_saves();
    // Moved out under the short lock, so that save_session_in_background can queue more while the
    // disk is busy.
    std::vector<std::pair<fs::path, std::pair<std::uint64_t, SessionData>>> taken;
    {
        std::lock_guard lk(b.m);
        for (auto it = b.waiting.begin(); it != b.waiting.end();) {
            if (!data_dir.empty() && it->first != data_dir) {
                ++it;
                continue;
            }
            taken.emplace_back(it->first, std::move(it->second));
            it = b.waiting.erase(it);
        }
    }
    for (auto& [dir, save] : taken) {
        std::uint64_t in_file = 0;
        {
            std::lock_guard lk(b.m);
            in_file = b.written[dir];
        }
        // A save can be overtaken: it is queued as 5 just after write_session emptied the queue,
        // write_session then takes 6 and writes, and 5 is dropped here.
        if (save.first <= in_file) continue;
        auto r = write_locked(dir, save.second);
        std::lock_guard lk(b.m);
        // Recorded even when the write failed: the save has left the queue and is not tried again,
        // and its error waits in `failed`.
        b.written[dir] = save.first;
        if (!r.ok()) {
            log::warn("vorn_lib::session", "Session not saved: {}", r.error().to_string());
            b.failed.insert_or_assign(dir, r.error());
        }
    }
}

// What of a file that failed to read as a whole still reads: each agent and chain record on
// its own, the other fields when they have their type. Nothing when it is no JSON object.
std::optional<SessionLoad> salvage(std::string_view text) {
    // Repeated keys are accepted here, so a file that session_from_text refused for one of them
    // can still be read.
    const RepeatRule no_key_refused = [](std::string_view, std::string_view) { return false; };
    auto doc = read_positioned_json(text, no_key_refused);
    if (!doc.ok() || !doc->value.is_object()) return std::nullopt;
    const Json& v = doc->value;
    const Where root{&*doc, ""};
    SessionLoad out;
    auto note = [&](const std::string& what) { out.problems.push_back(what); };
    // Each record of a list on its own: one that does not read is named and left out.
    auto read_each = [&](const char* key, const char* what, auto read_one, auto& into) {
        auto it = v.find(key);
        // A missing or mistyped list is noted and stays empty, and the other list is still read.
        if (it == v.end()) return note(fmt::format("missing field `{}`", key));
        if (!it->is_array()) return note(root.fail(invalid_type(*it, "a sequence")).value);
        for (std::size_t i = 0; i < it->size(); ++i) {
            // Notes count records from 1, so a bad agents[0] is reported as agent 1, while the
            // path used to find its position keeps the index 0.
            auto r = read_one((*it)[i], root.at(key).at(i));
            if (r.ok()) into.push_back(std::move(*r));
            else note(fmt::format("{} {}: {}", what, i + 1, r.error()));
        }
    };
    read_each("agents", "agent", read_agent, out.data.agents);
    read_each("chains", "chain link", read_link, out.data.chains);
    if (auto it = v.find("saved_at"); it != v.end() && it->is_string()) {
        out.data.saved_at = it->get<std::string>();
    } else {
        note(it == v.end() ? "missing field `saved_at`" : root.fail(invalid_type(*it, "a string")).value);
        // The rescued data is written back as the new file, where saved_at is a required field, so
        // it gets the present time.
        out.data.saved_at = session_timestamp_now();
    }
    if (auto it = v.find("workspace_order"); it != v.end()) {
        // Unlike the records, the order is kept or dropped as a whole: one entry that is not a
        // string loses all of it.
        auto order = read_texts(*it, root);
        if (order.ok()) out.data.workspace_order = std::move(*order);
        else note("workspace order: " + order.error());
    }
    return out;
}

// The caller holds session_write_lock. Serialising comes first, so a record that cannot be
// converted leaves the present file as it was. That failure is CorruptSession, a failed write is
// StaleSession.
AppResult<Unit> write_locked(const fs::path& data_dir, const SessionData& data) {
    auto j = session_to_json(data);
    if (!j.ok()) return Err{err::CorruptSession("Failed to serialize session: " + j.error())};
    if (auto ec = write_private_file_atomic(session_path(data_dir), j->dump(2)))
        return Err{err::StaleSession("Failed to write session file: " + ec.message())};
    return Unit{};
}

}  // namespace

Result<Json, std::string> chain_link_to_json(const ChainLink& link) {
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so the link is
    // refused before anything is built.
    if (!utf8_valid(link.successor_config.workspace)) return err_text("path contains invalid UTF-8 characters");
    Json s = Json::object();
    s["workspace"] = link.successor_config.workspace;
    s["instruction"] = link.successor_config.instruction;
    s["name"] = link.successor_config.name;
    s["agent_type"] = agent_type_name(link.successor_config.agent_type);
    Json j = Json::object();
    j["chain_id"] = link.chain_id;
    j["predecessor_id"] = link.predecessor_id;
    j["successor_config"] = std::move(s);
    j["status"] = kStatusNames[static_cast<int>(link.status)];
    return j;
}

// With an empty Where the errors carry no line or column.
Result<ChainLink, std::string> chain_link_from_json(const Json& value) { return read_link(value, Where{}); }

// Absent values are written as null, so each record has the same keys; read_agent takes null back
// as absent.
Result<Json, std::string> persisted_agent_to_json(const PersistedAgent& a) {
    TRY(Json info, agent_info_to_json(a.info));
    Json j = Json::object();
    j["info"] = std::move(info);
    j["pid"] = a.pid ? Json(*a.pid) : Json(nullptr);
    j["title"] = a.title ? Json(*a.title) : Json(nullptr);
    j["terminal_buffer"] = a.terminal_buffer;
    j["last_activity_at"] = a.last_activity_at ? Json(*a.last_activity_at) : Json(nullptr);
    j["user_input_history"] = a.user_input_history;
    j["task_started_at"] = a.task_started_at ? Json(*a.task_started_at) : Json(nullptr);
    return j;
}

Result<PersistedAgent, std::string> persisted_agent_from_json(const Json& value) { return read_agent(value, Where{}); }

// One record that cannot be converted fails the whole session, so a list with silent gaps is never
// returned.
Result<Json, std::string> session_to_json(const SessionData& d) {
    Json agents = Json::array();
    for (const auto& a : d.agents) {
        TRY(Json j, persisted_agent_to_json(a));
        agents.push_back(std::move(j));
    }
    Json chains = Json::array();
    for (const auto& l : d.chains) {
        TRY(Json j, chain_link_to_json(l));
        chains.push_back(std::move(j));
    }
    Json j = Json::object();
    j["agents"] = std::move(agents);
    j["chains"] = std::move(chains);
    j["saved_at"] = d.saved_at;
    j["workspace_order"] = d.workspace_order;
    return j;
}

Result<SessionData, std::string> session_from_text(std::string_view text) {
    // Any key given twice in one object is refused.
    const RepeatRule every_key = [](std::string_view, std::string_view) { return true; };
    TRY(PositionedJson doc, read_positioned_json(text, every_key));
    // `doc` supplies both the value and the positions, which lets errors name a line and column.
    return read_session(doc.value, Where{&doc, ""});
}

std::string session_timestamp_now() {
    // Only the suffix changes: 12:00:00Z becomes 12:00:00+00:00.
    std::string z = format_rfc3339_utc(chr::system_clock::now());
    if (!z.empty() && z.back() == 'Z') z.replace(z.size() - 1, 1, "+00:00");
    return z;
}

fs::path session_path(const fs::path& data_dir) { return data_dir / kSessionFile; }

AppResult<Unit> write_session(const fs::path& data_dir, const SessionData& data) {
    std::lock_guard lk(session_write_lock());
    // The queued save goes first although it is about to be replaced: if the write below fails,
    // the file has still been brought up to that save.
    write_waiting_locked(data_dir);
    auto& b = background_saves();
    {
        std::lock_guard bl(b.m);
        // A direct write takes a number as well, which puts it in one order with the queued saves.
        b.written[data_dir] = ++b.next;
    }
    return write_locked(data_dir, data);
}

// Takes only the short lock, so the caller does not wait for a write in progress. One drain task
// at a time serves all folders.
std::optional<AppError> save_session_in_background(asio::thread_pool& pool, const fs::path& data_dir,
                                                   SessionData data) {
    auto& b = background_saves();
    std::lock_guard lk(b.m);
    b.waiting.insert_or_assign(data_dir, std::pair{++b.next, std::move(data)});
    if (!b.draining) {
        b.draining = true;
        asio::post(pool, [] {
            auto& saves = background_saves();
            for (;;) {
                {
                    std::lock_guard bl(saves.m);
                    // Emptiness is tested and `draining` cleared under the same lock: a save
                    // arriving earlier is seen here, and one arriving later finds the flag false
                    // and posts a new task.
                    if (saves.waiting.empty()) {
                        saves.draining = false;
                        return;
                    }
                }
                // Taken with `m` released, to keep the lock order. Another writer may empty the
                // queue meanwhile, and the call below then does nothing.
                std::lock_guard wl(session_write_lock());
                write_waiting_locked({});
            }
        });
    }
    std::optional<AppError> earlier;
    // Each failure is told once, as it is removed here. `b.m` has been held since the save was
    // queued, so this cannot be about the save just handed in.
    if (auto it = b.failed.find(data_dir); it != b.failed.end()) {
        earlier = std::move(it->second);
        b.failed.erase(it);
    }
    return earlier;
}

// The mutex is not recursive: a holder must not call write_session, load_session,
// finish_session_saves, record_session_agent or prune_session_agent, which lock it themselves.
// drop_session_saves leaves it to the caller.
std::mutex& session_file_lock() { return session_write_lock(); }

// Writes on the calling thread, so it does not depend on the pool still running its tasks.
void finish_session_saves() {
    std::lock_guard lk(session_write_lock());
    write_waiting_locked({});
}

void drop_session_saves(const fs::path& data_dir) {
    auto& b = background_saves();
    std::lock_guard bl(b.m);
    b.waiting.erase(data_dir);
    // Every number given out so far now counts as written: with `next` at 8, saves up to 8 are
    // skipped for this folder and a later one, 9, is written.
    b.written[data_dir] = b.next;
}

// Starts with a space because it is joined to a finished sentence.
std::string kept_aside_note(const fs::path& kept_as) {
    return " The unreadable file was kept as " + kept_as.string() + ".";
}

AppResult<SessionLoad> load_session(const fs::path& data_dir) {
    std::lock_guard lk(session_write_lock());
    // Without this the load could return a state older than the last one queued.
    write_waiting_locked(data_dir);
    const fs::path file = session_path(data_dir);
    if (!entry_exists(file)) return Err{err::StaleSession("No session file found")};
    // Moves the file aside; the message then says where it went, or that it stayed.
    auto aside = [&](std::string msg, fs::path& kept) {
        if (auto ec = keep_aside(file, kept))
            return msg + " It could not be moved aside (" + ec.message() + ") and is left in place.";
        return msg + kept_aside_note(kept);
    };
    fs::path kept;
    auto bytes = read_file_bytes(file);
    if (!bytes.ok())
        return Err{err::CorruptSession(aside("Failed to read session file: " + bytes.error().message(), kept))};
    // Salvage is not tried on such bytes; the file is moved aside as it is.
    if (!utf8_valid(*bytes))
        return Err{err::CorruptSession(aside("Failed to read session file: stream did not contain valid UTF-8", kept))};
    auto data = session_from_text(*bytes);
    // Empty `problems` and `kept_as` tell the caller that the file was read whole and stays where
    // it is.
    if (data.ok()) return SessionLoad{std::move(*data), {}, {}};
    auto partial = salvage(*bytes);
    if (!partial) return Err{err::CorruptSession(aside("Failed to parse session file: " + data.error(), kept))};
    // Happens when the strict read failed for a repeated key, which salvage accepts: the caller
    // must still learn why the file was moved.
    if (partial->problems.empty()) partial->problems.push_back(data.error());
    // The move has to succeed before anything is written, or the salvaged records would replace
    // the only full copy. A failed move is therefore an error even though records were read.
    if (auto ec = keep_aside(file, kept))
        return Err{err::CorruptSession("Failed to parse session file: " + data.error() +
                                       " It could not be moved aside (" + ec.message() + ") and is left in place.")};
    partial->kept_as = kept;
    // What could be read becomes the file again, so a restart before the next save finds it.
    (void)write_locked(data_dir, partial->data);
    return std::move(*partial);
}

AppResult<Unit> record_session_agent(const fs::path& data_dir, const AgentInfo& info,
                                     std::optional<std::uint32_t> pid) {
    std::lock_guard lk(session_write_lock());
    const fs::path file = session_path(data_dir);
    SessionData data;
    if (entry_exists(file)) {
        auto text = read_file_bytes(file);
        if (!text.ok()) return Err{err::CorruptSession("Failed to read session file: " + text.error().message())};
        auto read = session_from_text(*text);
        if (!read.ok()) return Err{err::CorruptSession("Failed to parse session file: " + read.error())};
        data = std::move(*read);
    }
    // Matched by id: a known agent gets only its record and pid replaced and keeps its title,
    // buffer and input history, while an unknown one is appended with those empty.
    auto it = std::find_if(data.agents.begin(), data.agents.end(),
                           [&](const PersistedAgent& a) { return a.info.id == info.id; });
    if (it == data.agents.end()) {
        PersistedAgent added;
        added.info = info;
        added.pid = pid;
        data.agents.push_back(std::move(added));
    } else {
        it->info = info;
        it->pid = pid;
    }
    data.saved_at = session_timestamp_now();
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    return write_locked(data_dir, data);
}

AppResult<Unit> prune_session_agent(const fs::path& data_dir, const std::string& id) {
    // One lock for every writer of the file, so a prune never interleaves with a save.
    std::lock_guard lk(session_write_lock());
    // A waiting save may still contain the agent; written after the prune, it would bring the
    // agent back.
    write_waiting_locked(data_dir);
    const fs::path file = session_path(data_dir);
    std::error_code ec;
    // This form of exists does not throw: a failed lookup counts as no file, and there is nothing
    // to prune.
    if (!fs::exists(file, ec)) return Unit{};
    auto text = read_file_bytes(file);
    if (!text.ok()) return Err{err::CorruptSession("Failed to read session file: " + text.error().message())};
    auto data = session_from_text(*text);
    if (!data.ok()) return Unit{};
    const auto before = data->agents.size() + data->chains.size();
    std::erase_if(data->agents, [&](const PersistedAgent& a) { return a.info.id == id; });
    std::erase_if(data->chains, [&](const ChainLink& l) { return l.predecessor_id == id; });
    // The removals only shrink the lists, so an equal total means nothing matched, and the file
    // keeps its old saved_at. With 3 agents and 2 links, removing an agent that has one link takes
    // the total from 5 to 3.
    if (data->agents.size() + data->chains.size() == before) return Unit{};
    data->saved_at = session_timestamp_now();
    return write_locked(data_dir, *data);
}

}  // namespace vorn

#include "git_ops/merge_journal.hpp"

#include <fstream>
#include <sstream>

#include "base/emitter.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "git_ops/merge_support.hpp"
#include "platform/atomic_file.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStepNames[] = {"started", "stashed", "merging", "merged", "stopped"};

std::string text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text members of an object member; others are passed over.
std::map<std::string, std::string> text_map_of(const Json& j, const char* key) {
    std::map<std::string, std::string> out;
    if (auto m = j.find(key); m != j.end() && m->is_object())
        for (const auto& [k, v] : m->items())
            if (v.is_string()) out[k] = v.get<std::string>();
    return out;
}

}  // namespace

Task<fs::path> merge_journal_path(Runtime& rt, fs::path repo) {
    auto dir = co_await gitx::git_out(rt, repo, "rev-parse", "--path-format=absolute", "--git-common-dir");
    const auto text = gitx::stdout_or_empty(dir);
    if (text.empty()) co_return fs::path();
    co_return fs::path(text) / "vorn-merge.json";
}

MergeJournal read_merge_journal(const fs::path& file) {
    MergeJournal out;
    if (file.empty()) return out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = parse_json_checked<Json>(buf.str());
    if (!parsed.ok() || !parsed->is_object()) {
        log::warn("vorn_lib::git_ops", "merge journal {} is unreadable; ignored", file.string());
        return out;
    }
    const Json& j = *parsed;
    out.undo = text_map_of(j, "undo");
    out.merged_tips = text_map_of(j, "merged_tips");
    if (auto a = j.find("active"); a != j.end() && a->is_object()) {
        MergeInFlight m;
        m.agent_id = text_of(*a, "agent_id");
        m.branch = text_of(*a, "branch");
        m.tip = text_of(*a, "tip");
        m.target = text_of(*a, "target");
        m.from = text_of(*a, "from");
        m.message = text_of(*a, "message");
        m.squash = a->value("squash", true);
        m.stash_before = text_of(*a, "stash_before");
        m.stash = text_of(*a, "stash");
        m.pre_merge = text_of(*a, "pre_merge");
        m.merge_commit = text_of(*a, "merge_commit");
        const auto step = text_of(*a, "step");
        for (std::size_t i = 0; i < std::size(kStepNames); ++i)
            if (step == kStepNames[i]) m.step = static_cast<MergeStage>(i);
        if (!m.target.empty()) out.active = std::move(m);
    }
    return out;
}

bool write_merge_journal(const fs::path& file, const MergeJournal& journal) {
    if (file.empty()) return false;
    if (!journal.active && journal.undo.empty() && journal.merged_tips.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return !ec;
    }
    Json j = Json::object();
    if (journal.active) {
        const auto& m = *journal.active;
        j["active"] = Json{{"agent_id", m.agent_id},   {"branch", m.branch},
                           {"tip", m.tip},             {"target", m.target},
                           {"from", m.from},           {"message", m.message},
                           {"squash", m.squash},       {"step", kStepNames[static_cast<int>(m.step)]},
                           {"stash_before", m.stash_before}, {"stash", m.stash},
                           {"pre_merge", m.pre_merge}, {"merge_commit", m.merge_commit}};
    }
    j["undo"] = Json(journal.undo);
    if (!journal.merged_tips.empty()) j["merged_tips"] = Json(journal.merged_tips);
    const auto ec = write_file_atomic(file, j.dump(2));
    if (ec) log::warn("vorn_lib::git_ops", "merge journal {} not written: {}", file.string(), ec.message());
    return !ec;
}

}  // namespace vorn

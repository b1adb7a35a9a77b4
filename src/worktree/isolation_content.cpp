#include "worktree/isolation_content.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "agent/kinds.hpp"
#include "worktree/isolation.hpp"

namespace vorn {

namespace {

using nlohmann::json;

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}

std::string_view ltrim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// The notice names the worktree; both sides around the path are fixed.
bool is_notice_line(std::string_view line) {
    static const std::string probe = worktree_notice("\x01");
    const auto at = probe.find('\x01');
    const std::string_view head = std::string_view(probe).substr(0, at);
    const std::string_view tail = std::string_view(probe).substr(at + 1);
    line = rtrim(line);
    return line.size() >= head.size() + tail.size() && line.starts_with(head) && line.ends_with(tail);
}

// Removes every marked block (with the blank lines written before it) and the bare notice
// a file the program created starts with (it stays in the worktree after the agent's own
// part of that file was committed).
std::string without_blocks(std::string_view text) {
    std::string out;
    for (;;) {
        const auto start = text.find(kIsolationStart);
        if (start == std::string_view::npos) break;
        const auto end = text.find(kIsolationEnd, start);
        if (end == std::string_view::npos) break;
        out.append(rtrim(text.substr(0, start)));
        std::string_view rest = text.substr(end + kIsolationEnd.size());
        if (rest.starts_with("\r\n")) rest.remove_prefix(2);
        else if (rest.starts_with("\n")) rest.remove_prefix(1);
        // What the agent wrote after the block stays on a line of its own.
        if (!out.empty() && !rtrim(rest).empty()) out.push_back('\n');
        text = rest;
    }
    out.append(text);
    if (!out.empty() && out.back() != '\n' && text.empty()) out.push_back('\n');
    std::string_view body = ltrim(out);
    const auto nl = body.find('\n');
    if (is_notice_line(body.substr(0, nl))) {
        body = nl == std::string_view::npos ? std::string_view() : ltrim(body.substr(nl + 1));
        out = std::string(body);
    }
    return out;
}

// Takes back what merge_json(base, overlay) put into `cur`: keys the overlay added are
// removed, values it replaced get the base's, array entries it appended go.
void unmerge(json& cur, const json* base, const json& overlay) {
    if (overlay.is_object() && cur.is_object()) {
        for (auto it = overlay.begin(); it != overlay.end(); ++it) {
            if (!cur.contains(it.key())) continue;
            const json* b = base && base->is_object() && base->contains(it.key()) ? &(*base)[it.key()] : nullptr;
            json& c = cur[it.key()];
            if (!b && (it.value().is_object() || it.value().is_array())) {
                unmerge(c, nullptr, it.value());
                if (c.empty()) cur.erase(it.key());
            } else if (!b) {
                if (c == it.value()) cur.erase(it.key());
            } else if (it.value().is_object() || it.value().is_array()) {
                unmerge(c, b, it.value());
            } else if (c == it.value()) {
                c = *b;
            }
        }
        return;
    }
    if (overlay.is_array() && cur.is_array()) {
        for (const auto& e : overlay) {
            const bool in_base = base && base->is_array() && std::find(base->begin(), base->end(), e) != base->end();
            if (in_base) continue;
            auto at = std::find(cur.begin(), cur.end(), e);
            if (at != cur.end()) cur.erase(at);
        }
    }
}

std::optional<std::string> settings_content(std::string_view present, const std::optional<std::string>& head) {
    json cur = json::parse(present, nullptr, false);
    // Settings the agent left unreadable are its own change, kept as they are.
    if (cur.is_discarded()) {
        if (head && *head == present) return std::nullopt;
        return std::string(present);
    }
    std::optional<json> base;
    if (head) {
        json b = json::parse(*head, nullptr, false);
        if (!b.is_discarded()) base = std::move(b);
    }
    const json overlay = json::parse(claude_settings_text());
    unmerge(cur, base ? &*base : nullptr, overlay);
    if (base ? cur == *base : (cur.is_object() && cur.empty())) return std::nullopt;
    return cur.dump(2) + "\n";
}

}  // namespace

const std::vector<std::string_view>& isolation_paths() { return all_isolation_files(); }

bool is_isolation_path(std::string_view rel) {
    const auto& paths = all_isolation_files();
    return std::find(paths.begin(), paths.end(), rel) != paths.end();
}

std::optional<std::string> agent_content(std::string_view rel, std::string_view present,
                                         const std::optional<std::string>& head) {
    // The one settings file is Claude Code's, merged with its permissions.
    if (rel == kind_traits(AgentType::ClaudeCode).settings_file) return settings_content(present, head);
    const std::string text = without_blocks(present);
    if (head) {
        if (rtrim(text) == rtrim(*head)) return std::nullopt;
        return text;
    }
    if (rtrim(text).empty()) return std::nullopt;
    return text;
}

}  // namespace vorn

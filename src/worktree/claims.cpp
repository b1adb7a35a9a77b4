/*
 * Keeps one process-wide list of claimed folder paths behind g_m; a WorktreeClaim's lifetime is
 * the time its path stays listed. Paths are entered in the form normal() gives, and the destructor
 * takes one equal entry out again.
 */
#include "worktree/claims.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vorn {

namespace fs = std::filesystem;

namespace {

std::mutex g_m;
// Allocated once and never freed, so a claim destroyed during program exit still finds the list.
// Callers hold g_m while they use the reference.
std::vector<fs::path>& claimed() {
    static auto* list = new std::vector<fs::path>();
    return *list;
}

fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "a/b/" has an empty last part, so its parent "a/b" is taken and both spellings compare
    // equal.
    if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
    return n;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    if (normal(a) == normal(b)) return true;
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

WorktreeClaim::WorktreeClaim(fs::path path) : path_(normal(path)) {
    std::lock_guard lk(g_m);
    claimed().push_back(path_);
}

WorktreeClaim::WorktreeClaim(fs::path path, Entered) : path_(std::move(path)) {}

WorktreeClaim::~WorktreeClaim() {
    std::lock_guard lk(g_m);
    auto& list = claimed();
    // Erases a single entry: claim_worktree lets duplicates in, and a folder claimed twice stays
    // claimed until both claims are gone.
    if (auto it = std::find(list.begin(), list.end(), path_); it != list.end()) list.erase(it);
}

std::shared_ptr<WorktreeClaim> claim_worktree(const fs::path& path) { return std::make_shared<WorktreeClaim>(path); }

std::shared_ptr<WorktreeClaim> try_claim_worktree(const fs::path& path) {
    fs::path n = normal(path);
    {
        // Search and entry share one lock, so two callers cannot both find the path absent.
        std::lock_guard lk(g_m);
        auto& list = claimed();
        if (std::find(list.begin(), list.end(), n) != list.end()) return nullptr;
        list.push_back(n);
    }
    return std::make_shared<WorktreeClaim>(std::move(n), WorktreeClaim::Entered{});
}

bool is_worktree_claimed(const fs::path& path) {
    std::vector<fs::path> copy;
    {
        std::lock_guard lk(g_m);
        // Copied so that the file system calls in same_folder run without the lock.
        copy = claimed();
    }
    return std::any_of(copy.begin(), copy.end(), [&](const fs::path& c) { return same_folder(c, path); });
}

}  // namespace vorn

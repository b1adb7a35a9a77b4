#pragma once
// Worktree folders that are being prepared for an agent that is not registered yet. Orphan
// cleanup must not take such a folder for an orphan: it has no agent and no work yet.
#include <filesystem>
#include <memory>

namespace vorn {

class WorktreeClaim {
public:
    explicit WorktreeClaim(std::filesystem::path path);
    ~WorktreeClaim();
    WorktreeClaim(const WorktreeClaim&) = delete;
    WorktreeClaim& operator=(const WorktreeClaim&) = delete;

private:
    std::filesystem::path path_;
};

// Held from before the folder is made until the agent is registered (or has failed).
std::shared_ptr<WorktreeClaim> claim_worktree(const std::filesystem::path& path);
// Compared by the folder's normal form and, where both resolve, by the canonical one.
bool is_worktree_claimed(const std::filesystem::path& path);

}  // namespace vorn

#pragma once
// Worktree folders that are being prepared for an agent that is not registered yet. Orphan
// cleanup must not take such a folder for an orphan: it has no agent and no work yet.
#include <filesystem>
#include <memory>

namespace vorn {

class WorktreeClaim {
public:
    explicit WorktreeClaim(std::filesystem::path path);
    // For a path already entered in the list by try_claim_worktree.
    struct Entered {};
    WorktreeClaim(std::filesystem::path path, Entered);
    ~WorktreeClaim();
    WorktreeClaim(const WorktreeClaim&) = delete;
    WorktreeClaim& operator=(const WorktreeClaim&) = delete;

private:
    std::filesystem::path path_;
};

// Held from before the folder is made until the agent is registered (or has failed).
std::shared_ptr<WorktreeClaim> claim_worktree(const std::filesystem::path& path);
// None when the folder is already claimed in this process: two spawns that pick the same
// name at once must not both go on to make it.
std::shared_ptr<WorktreeClaim> try_claim_worktree(const std::filesystem::path& path);
// Compared by the folder's normal form and, where both resolve, by the canonical one.
bool is_worktree_claimed(const std::filesystem::path& path);

}  // namespace vorn

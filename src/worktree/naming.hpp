#pragma once
// Short animal names for worktree folders, and the display name derived from a folder.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

extern const std::array<std::string_view, 41> ANIMAL_NAMES;
inline constexpr std::string_view kStarterMarker = ".starter-names-used";

// The naming state of one process: the starter flag, computed once at the first request,
// and the count of names picked so far.
class AnimalNamer {
public:
    std::string pick(const std::filesystem::path& data_dir);
    std::string choose(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);

private:
    std::once_flag once_;
    bool starter_ = false;
    std::atomic<std::uint64_t> counter_{0};
};
AnimalNamer& process_namer();

// Whether the marker was absent (it is created then). An empty folder means the working folder.
bool ensure_starter_names_marker(const std::filesystem::path& data_dir);
// The first four calls of a first-run process give the starter names; later ones a random name.
std::string pick_animal_name(const std::filesystem::path& data_dir);
std::vector<std::string> shuffled_animal_names();
// A name whose folder under workspace/.worktrees/vorn is free.
std::string choose_worktree_name(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);
std::string agent_name_from_folder(std::string_view folder);
// One plain folder name made of [a-z0-9-] (and not "-"-led), never a path.
bool is_plain_folder_name(std::string_view name);
// A fresh version-4 UUID, lowercase and hyphenated.
std::string new_uuid_v4();

}  // namespace vorn

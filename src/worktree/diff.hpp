#pragma once
// The records in which changes travel to the interface, and the readers of git's numstat.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.hpp"

namespace vorn {

enum class FileStatus : std::uint8_t { Added, Modified, Deleted, Renamed, Unknown };

const char* file_status_name(FileStatus s);

struct FileChange {
    std::string path;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    FileStatus status = FileStatus::Modified;
    bool committed = false;

    bool operator==(const FileChange&) const = default;
};

struct DiffResult {
    std::string agent_id;
    std::string worktree_path;
    std::optional<std::string> workspace_path;
    std::vector<FileChange> changes;
    std::uint64_t total_insertions = 0;
    std::uint64_t total_deletions = 0;
};

Json to_json(const FileChange& c);
Json to_json(const DiffResult& d);
Json to_json(const std::vector<FileChange>& list);
// The same record as to_json(d).dump(), written straight into the text.
std::string to_json_text(const DiffResult& d);

// A record over `changes` with the totals summed.
DiffResult make_diff_result(std::string agent_id, std::string worktree_path, std::vector<FileChange> changes);

// A count field of numstat: unsigned decimal with an optional "+"; anything else is 0
// (git prints "-" for binary files).
std::uint64_t numstat_count(std::string_view field);
// Status from the counts alone: only insertions Added, only deletions Deleted, else Modified.
FileStatus status_from_counts(std::uint64_t ins, std::uint64_t del);

// Line form: "ins\tdel\tpath" per line; lines with fewer than three fields are skipped.
std::vector<FileChange> parse_numstat(std::string_view text);

// NUL form ("--numstat -z"): "ins\tdel\tpath\0", or for a rename "ins\tdel\t\0old\0new\0"
// (the new name is kept). Names are exactly git's bytes, so they can be handed back to git.
std::vector<FileChange> parse_numstat_z(std::string_view bytes);

// One run of "diff --raw --numstat -z --no-renames": the raw records
// (":mode mode sha sha X\0path\0") give each path git's own status letter (A added,
// D deleted, anything else modified), the numstat records its counts; as the two separate
// runs of --numstat and --name-status would, for one git process instead of two.
std::vector<FileChange> parse_raw_numstat_z(std::string_view bytes);

// Lines as numstat splits them: "\n" ends a line, a "\r" before it is dropped, a last line
// without an end still counts, a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn

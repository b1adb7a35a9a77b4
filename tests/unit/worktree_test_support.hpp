#pragma once
// Helpers for the worktree, link and hook tests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/emitter.hpp"
#include "support/fixtures.hpp"
#include "worktree/hooks.hpp"

namespace vorn::test {

// Every entry below `root` (links not followed) with its type, mode and content or link
// target, as one text: equal digests mean a byte-identical tree. Top-level entries named in
// `skip` are left out with everything below them.
inline std::string tree_digest(const fs::path& root, const std::vector<std::string>& skip = {}) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        if (it.depth() == 0 && std::find(skip.begin(), skip.end(), p.filename().string()) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::string line = fs::relative(p, root).string() + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) {
            line += "-> " + fs::read_symlink(p).string();
        } else if (S_ISREG(st.st_mode)) {
            line += sha256_hex(read_file(p));
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class WorktreeEventRecorder : public Emitter {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Points the per-user folders at a temporary home, with the given preferences.json text.
class PrefsHome {
public:
    explicit PrefsHome(const std::string& prefs = "")
        : data_("XDG_DATA_HOME", (home_.path() / "data").string()),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()) {
        if (!prefs.empty()) write_file(home_.path() / "data" / "vorn" / "preferences.json", prefs);
    }
    fs::path data_dir() const { return home_.path() / "data" / "vorn"; }

private:
    TempDir home_;
    EnvVar data_;
    EnvVar config_;
};

}  // namespace vorn::test

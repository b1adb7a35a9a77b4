#pragma once
// Fake gh/glab on a private PATH, fixture answers for them, and a real repository whose
// remote decides which client detection picks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace vorn::test {

class ForgeFakes {
public:
    // `programs`: which of "gh" and "glab" are on PATH. PATH keeps the system folders for
    // git, sh and curl.
    explicit ForgeFakes(const std::vector<std::string>& programs)
        : bin_(),
          answers_(),
          path_("PATH", (bin_.path().string() + ":/usr/bin:/bin")),
          dir_("VORN_FAKE_FORGE_DIR", answers_.path().string()) {
        for (const auto& p : programs) fs::create_symlink(fs::path(VORN_FAKES_DIR) / "forge" / "gh", bin_.path() / p);
    }

    // The answer of <prog> for a call whose first two arguments are a and b.
    void answer(const std::string& prog, const std::string& a, const std::string& b, const std::string& out,
                const std::string& err = "", int exit_code = 0) {
        const std::string key = prog + "." + a + "-" + b;
        write_file(answers_.path() / (key + ".out"), out);
        write_file(answers_.path() / (key + ".err"), err);
        write_file(answers_.path() / (key + ".exit"), std::to_string(exit_code));
    }
    void hang(const std::string& prog, const std::string& a, const std::string& b) {
        write_file(answers_.path() / (prog + "." + a + "-" + b + ".hang"), "");
    }

    // Every recorded call of the program, each as its argument list.
    std::vector<std::vector<std::string>> calls(const std::string& prog) const {
        std::vector<std::vector<std::string>> out;
        auto p = answers_.path() / (prog + ".log");
        if (!fs::exists(p)) return out;
        std::vector<std::string> cur;
        std::string text = read_file(p);
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            start = nl == std::string::npos ? text.size() : nl + 1;
            if (line == "--end--") {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(line);
            }
        }
        return out;
    }
    std::string file(const std::string& name) const {
        auto p = answers_.path() / name;
        return fs::exists(p) ? read_file(p) : std::string();
    }
    const fs::path& bin() const { return bin_.path(); }

private:
    TempDir bin_;
    TempDir answers_;
    EnvVar path_;
    EnvVar dir_;
};

inline fs::path repo_with_remote(const fs::path& dir, const std::string& url) {
    auto repo = make_repo(dir);
    must({"git", "-C", repo.string(), "remote", "add", "origin", url});
    return repo;
}

}  // namespace vorn::test

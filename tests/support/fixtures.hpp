#pragma once
// Test fixtures: temporary folders, real git repositories, environment overrides and a
// way to await a task from a plain test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Makes `folder` the process's working folder for the scope.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path old_;
};

// Sets (or unsets with nullopt) an environment variable for the scope.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value);
    ~EnvVar();

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct Cmd {
    int exit_code;
    std::string out;
    std::string err;
};
// Runs a program synchronously (argument list, no shell) for fixture set-up.
Cmd run_cmd(const std::vector<std::string>& argv, const fs::path& cwd = {});
// Runs and asserts success; returns trimmed stdout.
std::string must(const std::vector<std::string>& argv, const fs::path& cwd = {});
// git -C <repo> <args>: its output; fails the test when git fails.
inline std::string git(const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string()});
    return must(args);
}

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

// A git repository with one commit on branch "main".
fs::path make_repo(const fs::path& dir);

// Awaits a task on the runtime from the test thread.
template <class T>
T await(Runtime& rt, Task<T> task) {
    // co_spawn needs a default-constructible result, which Result<T, E> is not.
    auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    auto fut = asio::co_spawn(rt.executor(), wrap(std::move(task)), asio::use_future);
    return std::move(*fut.get());
}
inline void await(Runtime& rt, Task<void> task) {
    asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Present and not a zombie.
bool process_alive(pid_t pid);

}  // namespace vorn::test

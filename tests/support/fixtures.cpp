/*
 * Gives tests real folders, processes and repositories, and puts the surroundings back afterwards.
 * TempDir, EnvVar and WorkingFolder make their change in the constructor and undo it in the
 * destructor, so nested guards must end in reverse order. Programs go through run_cmd(), which
 * reports failure as an exit code; must() turns that into an exception, and make_repo() is built
 * on it. The environment and working folder belong to the whole process, so other threads see
 * those changes too.
 */
#include "support/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorn::test {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a buffer it can write to.
    std::string tmpl = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves links in the temporary path, so it matches what a program reports after resolving
    // its own folder.
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders removable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator steps into the folder, so the added rights already count for
        // its contents. Links are skipped because the change would reach their target, which may
        // lie outside.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // An empty value is saved as "" and an absent one as nullopt, so the destructor can restore
    // either state.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

EnvVar::~EnvVar() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

WorkingFolder::WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }

WorkingFolder::~WorkingFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

Cmd run_cmd(const std::vector<std::string>& argv, const fs::path& cwd) {
    int out[2], err[2];
    // Close-on-exec keeps these ends out of other children started meanwhile, which could hold the
    // pipes open and delay end of file. The copies made on 1 and 2 do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends must go, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return Cmd{127, "", "spawn failed"};
    }
    Cmd c{0, "", ""};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    // Both pipes are drained together: a child that fills one while the parent waits on the other
    // would block for good.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? c.out : c.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal death follows the shell's convention: signal 9 gives 137.
    c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

std::string must(const std::vector<std::string>& argv, const fs::path& cwd) {
    Cmd c = run_cmd(argv, cwd);
    if (c.exit_code != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("command failed: " + line + "\n" + c.err);
    }
    while (!c.out.empty() && (c.out.back() == '\n' || c.out.back() == ' ')) c.out.pop_back();
    return c.out;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A file that cannot be opened reads as "", the same as an empty one.
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

fs::path make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    // Branch name, identity and signing are set here so that commits do not depend on the user's
    // own git settings.
    must({"git", "init", "-q", "-b", "main", dir.string()});
    must({"git", "-C", dir.string(), "config", "user.email", "test@example.com"});
    must({"git", "-C", dir.string(), "config", "user.name", "Test"});
    must({"git", "-C", dir.string(), "config", "commit.gpgsign", "false"});
    write_file(dir / "README.md", "hello\n");
    must({"git", "-C", dir.string(), "add", "README.md"});
    must({"git", "-C", dir.string(), "commit", "-q", "-m", "initial"});
    return dir;
}

bool process_alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    // The program name stands in parentheses and may itself contain ")", so the state letter is
    // found from the last one: in "42 (a) b) S 1" it is the S two places on.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace vorn::test

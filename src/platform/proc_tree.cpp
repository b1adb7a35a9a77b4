/*
 * Finds a process's descendants through /proc and ends them in two passes, stopping first and
 * killing after. stop_descendants walks the tree by calling children_of on each process it
 * reaches, and kill_process_tree kills what that walk returned.
 */
#include "platform/proc_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::platform {

namespace {
// An unopenable file gives an empty string, so a process or thread that has just gone counts as
// having no children.
std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}
}  // namespace

// Every thread has its own list, holding the children it started, so all of them are read.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(task_dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string text = read_small_file(task_dir + "/" + e->d_name + "/children");
        const char* p = text.c_str();
        char* end = nullptr;
        while (true) {
            const long v = std::strtol(p, &end, 10);
            // No digits left: "12 34 " yields 12 and 34, then stops here.
            if (end == p) break;
            if (v > 0) out.push_back(static_cast<pid_t>(v));
            p = end;
        }
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> stop_descendants(pid_t root) {
    std::vector<pid_t> found;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        const pid_t p = queue.back();
        queue.pop_back();
        for (pid_t c : children_of(p)) {
            // Children may move to another parent during the walk and show up twice; skipping
            // known pids keeps the result free of duplicates.
            if (c == root || std::find(found.begin(), found.end(), c) != found.end()) continue;
            ::kill(c, SIGSTOP);
            found.push_back(c);
            queue.push_back(c);
        }
    }
    return found;
}

int kill_process_tree(pid_t root) {
    // The root first, so it cannot reap its children while we walk below it.
    if (::kill(root, SIGSTOP) != 0) return errno;
    // Collected before any kill, because children of a dead process get a new parent and could no
    // longer be found from here.
    const std::vector<pid_t> below = stop_descendants(root);
    ::kill(-root, SIGKILL);
    // SIGKILL also ends stopped processes, so no SIGCONT is needed.
    for (pid_t p : below) ::kill(p, SIGKILL);
    ::kill(root, SIGKILL);
    return 0;
}

}  // namespace vorn::platform

/*
 * Keeps a second program off a data folder by holding a non-blocking flock on a file in it. The
 * open descriptor is the lock: acquire hands it to the returned object, moves pass it on with -1
 * left behind, and closing it releases the folder. The file stays on disk, so its existence says
 * nothing about whether the lock is held.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorn {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // A lock already held here is released before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Gives nullopt for an empty file, as when the holder has locked it but not yet written its id;
// "4711\n" gives 4711.
std::optional<pid_t> read_holder(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

InstanceLock InstanceLock::acquire(const std::filesystem::path& data_dir, Refusal& refusal) {
    const auto path = data_dir / kInstanceLockFile;
    // Close-on-exec: agents must not carry the lock, and a restart in place takes it afresh.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        refusal.message = "cannot open " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, since the calls below may overwrite errno.
        const int err = errno;
        if (err == EWOULDBLOCK) {
            refusal.holder = read_holder(fd);
            refusal.message = "another Vorn" +
                              (refusal.holder ? " (process " + std::to_string(*refusal.holder) + ")" : std::string()) +
                              " is using the data folder " + data_dir.string() + "; only one may run on it";
        } else {
            refusal.message = "cannot lock " + path.string() + ": " + std::strerror(err);
        }
        ::close(fd);
        return {};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written after locking, so a refused start leaves the holder's id intact.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the id; a refused second start just cannot name us.
    }
    return InstanceLock(fd);
}

}  // namespace vorn

#pragma once
// One program per data folder: a lock on a file in it, held for as long as the program runs.
// The lock goes with the process, however it ends, so a crash never leaves it taken.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return fd_ >= 0; }

    struct Refusal {
        // The process holding the lock, when it wrote its id.
        std::optional<pid_t> holder;
        std::string message;
    };
    // Takes the lock of `data_dir` (which must exist) or says why not.
    static InstanceLock acquire(const std::filesystem::path& data_dir, Refusal& refusal);

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

inline constexpr const char* kInstanceLockFile = "instance.lock";

}  // namespace vorn

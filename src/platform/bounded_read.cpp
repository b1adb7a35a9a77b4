/*
 * Reads regular files into memory up to a byte limit. Both readers get a descriptor from
 * open_regular_file, pass it to read_capped_fd and close it before judging the result. A failed
 * open arrives as -1 with errno set: EINVAL becomes the NotRegular refusal, and other values pass
 * through as system errors. They differ on an oversized file, which read_file_bounded refuses and
 * read_file_head cuts.
 */
#include "platform/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

namespace {

class ReadRefusalCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vorn.read"; }
    std::string message(int c) const override {
        switch (static_cast<ReadRefusal>(c)) {
            case ReadRefusal::TooLarge: return "file is too large to read";
            case ReadRefusal::NotRegular: return "not a regular file";
        }
        return "unreadable file";
    }
};

std::error_code bounded_errno(int e) { return {e, std::generic_category()}; }

// Reads up to `limit` + 1 bytes, so a file that grew past its size is noticed.
Result<std::string, std::error_code> read_capped_fd(int fd, std::uint64_t expected, std::uint64_t limit) {
    std::string out;
    // The expected size only sizes the reservation and never ends the loop; the minimum keeps a
    // huge file from reserving more than the limit.
    out.reserve(std::min(expected, limit));
    char buf[64 * 1024];
    while (out.size() <= limit) {
        // With limit 10 the first read asks for 11 bytes. A file of exactly 10 then gets a request
        // for 1 more, which returns 0 and stops; an 11th byte ends the loop and tells the caller
        // the limit was passed.
        const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{bounded_errno(errno)};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

const std::error_category& read_refusal_category() {
    // Error codes compare categories by address, so every code must refer to this one object.
    static const ReadRefusalCategory c;
    return c;
}

std::error_code make_error_code(ReadRefusal r) { return {static_cast<int>(r), read_refusal_category()}; }

int open_regular_file(const std::filesystem::path& p, bool follow_links) {
    // Looked at before opening: opening some devices already does something.
    struct stat before {};
    const int looked = follow_links ? ::stat(p.c_str(), &before) : ::lstat(p.c_str(), &before);
    if (looked != 0) return -1;
    if (!follow_links && S_ISLNK(before.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO swapped in after the look must not hold the open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) return -1;
    struct stat st {};
    // Checks the opened object itself, since the name may have been given to something else after
    // the first look.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string, std::error_code> read_file_bounded(const std::filesystem::path& p, BoundedRead opt) {
    const int fd = open_regular_file(p, opt.follow_links);
    if (fd < 0) {
        const int e = errno;
        if (e == EINVAL) return Err{make_error_code(ReadRefusal::NotRegular)};
        return Err{bounded_errno(e)};
    }
    struct stat st {};
    (void)::fstat(fd, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > opt.limit) {
        ::close(fd);
        return Err{make_error_code(ReadRefusal::TooLarge)};
    }
    auto out = read_capped_fd(fd, size, opt.limit);
    ::close(fd);
    if (!out) return out;
    // The size check above can pass and the file still grow before the read ends, so the bytes
    // actually read are checked too.
    if (out->size() > opt.limit) return Err{make_error_code(ReadRefusal::TooLarge)};
    return out;
}

Result<std::string, std::error_code> read_file_head(const std::filesystem::path& p, std::uint64_t limit,
                                                    bool* truncated) {
    const int fd = open_regular_file(p, true);
    if (fd < 0) {
        const int e = errno;
        if (e == EINVAL) return Err{make_error_code(ReadRefusal::NotRegular)};
        return Err{bounded_errno(e)};
    }
    struct stat st {};
    (void)::fstat(fd, &st);
    auto out = read_capped_fd(fd, static_cast<std::uint64_t>(st.st_size), limit);
    ::close(fd);
    if (!out) return out;
    const bool more = out->size() > limit;
    // Drops the one extra byte that proved there was more.
    if (more) out->resize(limit);
    if (truncated) *truncated = more;
    return out;
}

}  // namespace vorn

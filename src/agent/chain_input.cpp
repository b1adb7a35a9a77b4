#include "agent/chain_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace vorn {

std::optional<bool> terminal_reads_keys(std::uint32_t pid) {
    // The process's standard input is the terminal's follower side; opening it without
    // taking it as a controlling terminal only reads its settings.
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
    const int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios t{};
    const bool got = ::isatty(fd) && ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!got) return std::nullopt;
    return (t.c_lflag & ICANON) == 0;
}

}  // namespace vorn

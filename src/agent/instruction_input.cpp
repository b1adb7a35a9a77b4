#include "agent/instruction_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "agent/agent.hpp"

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

Task<AppResult<Unit>> type_and_submit(std::shared_ptr<Agent> agent, std::string text) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    constexpr auto kStep = std::chrono::milliseconds(50);
    constexpr int kSteps = 600;  // 30 s
    for (int i = 0; i < kSteps; ++i) {
        // Waits only while the terminal is known to be in line mode.
        const auto pid = agent->pid();
        if (!pid || terminal_reads_keys(*pid).value_or(true)) break;
        timer.expires_after(kStep);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    CO_TRY(Unit typed, co_await agent->send_prompt(std::move(text)));
    (void)typed;
    // Keys that arrive in one read with the text would be taken as pasted, Enter included.
    timer.expires_after(std::chrono::milliseconds(150));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await agent->write_raw("\r");
}

}  // namespace vorn

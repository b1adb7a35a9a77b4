/*
 * Answers the install type as "not-applicable" and refuses package downloads and installs with a
 * fixed message.
 */
#include "commands/linux_updater.hpp"

#include "base/args.hpp"

namespace vorn::commands {

Task<CommandResult> get_linux_install_type(Context&, Args) { co_return Json("not-applicable"); }

Task<CommandResult> download_linux_package(Context&, Args a) {
    // The arguments are still read before the refusal, so a problem with one of them is answered
    // first, in place of the fixed message.
    CO_TRY(std::string key, a.get<std::string>("manifestKey"));
    CO_TRY(std::string format, a.get<std::string>("format"));
    CO_TRY(std::string version, a.get<std::string>("version"));
    (void)key, (void)format, (void)version;
    co_return err_text("Linux package downloads are only supported on Linux");
}

Task<CommandResult> install_linux_package(Context&, Args a) {
    CO_TRY(std::string cached, (a.get<std::string>("cachedPath")));
    (void)cached;
    co_return err_text("Linux package install is only supported on Linux");
}

}  // namespace vorn::commands

/*
 * Turns an unrecoverable error into one line on stderr and ends the process with status 101. The
 * terminate handler, fatal() and fatal_exception() all end in die(), which asks the thread
 * registry who is calling. One mutex guards that registry and the main-thread mark, so no path may
 * reach die() while holding it.
 */
#include "base/fatal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"

namespace vorn {
namespace {

std::mutex g_names_mutex;
std::unordered_map<std::thread::id, std::string>& names() {
    // Allocated once and never freed, so a thread that fails while statics are being destroyed can
    // still look up its name.
    static auto* m = new std::unordered_map<std::thread::id, std::string>;
    return *m;
}
std::thread::id g_main_id;
bool g_main_marked = false;

std::string message_of(std::exception_ptr e) {
    // std::terminate can run with no exception in flight; the pointer is then null, and rethrowing
    // it would be undefined.
    if (!e) return "<non-string panic payload>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "<non-string panic payload>";
    }
}

// The lock is never released. The log record goes out first, when a logger takes it, then the
// plain line to stderr; _exit runs no destructors or atexit handlers, which could block on other
// threads.
[[noreturn]] void die(std::string_view location, std::string_view message) {
    static std::mutex once;
    once.lock();  // a second panic on another thread waits here until the process ends
    const std::string line = panic_line(location, current_thread_name(), message);
    if (log::enabled("vorn_lib", log::Level::Error)) log::write("vorn_lib", log::Level::Error, line);
    std::string out = line + "\n";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
    ::_exit(101);
}

void on_terminate() { die("<unknown>", message_of(std::current_exception())); }

}  // namespace

void set_thread_name(std::string name) {
    std::lock_guard lk(g_names_mutex);
    names()[std::this_thread::get_id()] = std::move(name);
}

void mark_main_thread() {
    std::lock_guard lk(g_names_mutex);
    g_main_id = std::this_thread::get_id();
    g_main_marked = true;
}

std::string current_thread_name() {
    std::lock_guard lk(g_names_mutex);
    auto it = names().find(std::this_thread::get_id());
    // A registered name wins over the main-thread mark.
    if (it != names().end()) return it->second;
    if (g_main_marked && g_main_id == std::this_thread::get_id()) return "main";
    return "<unnamed>";
}

std::string panic_line(std::string_view location, std::string_view thread, std::string_view message) {
    return fmt::format("PANIC at {} on thread '{}': {}", location, thread, message);
}

void install_panic_hook() { std::set_terminate(on_terminate); }

void fatal(std::string_view message, std::source_location loc) {
    die(fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column()), message);
}

void fatal_exception(std::exception_ptr e, std::string_view location) { die(location, message_of(e)); }

}  // namespace vorn

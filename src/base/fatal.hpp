#pragma once
// The fatal-error hook: any escaping exception, std::terminate or explicit fatal() call
// writes "PANIC at {} on thread '{}': {}" and ends the process at once.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vorn {

// Names the calling thread in our own registry (used by the hook's line).
void set_thread_name(std::string name);
std::string current_thread_name();
void mark_main_thread();

// Builds the hook's line (without the trailing line feed).
std::string panic_line(std::string_view location, std::string_view thread, std::string_view message);

// Installs the terminate handler. Idempotent.
void install_panic_hook();

[[noreturn]] void fatal(std::string_view message, std::source_location loc = std::source_location::current());
// For an exception caught at a task boundary.
[[noreturn]] void fatal_exception(std::exception_ptr e, std::string_view location = "<unknown>");

}  // namespace vorn

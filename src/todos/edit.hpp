#pragma once
// Line edits of TODOS.md. They find headings, sections and fields with the parser's own
// line classification, change only the lines they move or add, and keep the file's line
// endings. Each returns the new text, or nothing when the entry's block is not there.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "todos/parser.hpp"

namespace vorn {

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string todo_timestamp(std::chrono::system_clock::time_point t);

// The trimmed title, or InvalidPath with the reason it cannot be a heading.
Result<std::string, AppError> validate_todo_title(std::string_view title);

// Adds the entry at the top of the first "Open" section (after any intro text there),
// creating the file text or the section when missing.
std::string apply_create(std::string_view text, std::string_view title, const TodoDraft& draft,
                         const std::optional<std::string>& agent_id, std::string_view stamp);

// Moves the first open entry with this title to the top of the first "Done" section,
// stamped with the time and the agent.
std::optional<std::string> apply_resolve(std::string_view text, std::string_view title,
                                         const std::optional<std::string>& agent_id, std::string_view stamp);

// Sets the entry's "Promoted" field (the first entry with this title in "Open" or "Done").
std::optional<std::string> apply_promote(std::string_view text, std::string_view title, std::uint32_t number);

// The issue description made from an entry.
std::string issue_description(const TodoItem& item);

}  // namespace vorn

#pragma once
// TODOS.md: its grammar, the entry record and the parser. The editors in todos/edit use the
// same line classification, so a line is a heading for both or for neither.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.hpp"
#include "base/result.hpp"

namespace vorn {

enum class TodoPriority { P1, P2, P3, Unspecified };
enum class TodoStatus { Open, Done };
enum class TodoSource { LocalFile, InlineComment };

std::string_view to_string(TodoPriority p);
std::string_view to_string(TodoStatus s);
std::string_view to_string(TodoSource s);

struct TodoItem {
    std::string id;
    std::string title;
    std::string body;
    TodoPriority priority = TodoPriority::Unspecified;
    TodoStatus status = TodoStatus::Open;
    TodoSource source = TodoSource::LocalFile;
    std::optional<std::string> created_by_agent_id;
    std::optional<std::string> created_at;
    std::optional<std::string> resolved_at;
    std::optional<std::uint32_t> promoted_to_issue;
    bool operator==(const TodoItem&) const = default;
};

Json to_json(const TodoItem& item);
Json to_json(const std::vector<TodoItem>& items);

struct TodoDraft {
    std::string title;
    std::string body;
    TodoPriority priority = TodoPriority::Unspecified;
};

// Reads a draft from an object (or an array of title, body[, priority]); the error is the
// JSON reader's message.
Result<TodoDraft, std::string> todo_draft_from_json(const Json& v);

std::vector<TodoItem> parse_todos(std::string_view text);

// Lines of the file that are no part of the list (not blank, not the title, not a heading of
// "Open" or "Done" nor a line of one of their entries): a checkbox list of the user's own,
// text before the first section, other sections. They are kept where they are; the panel says so.
std::size_t count_unmanaged_todo_lines(std::string_view text);
std::string todo_id(std::string_view title);

// Full Unicode lower-casing (final sigma included) of UTF-8 text.
std::string unicode_lower(std::string_view text);

// The file's lines: split at "\n", one "\r" per line dropped, no line after a final "\n".
std::vector<std::string_view> split_todo_lines(std::string_view text);

// One line as the parser sees it.
struct TodoLine {
    enum Kind { Text, Section, Entry, Field } kind = Text;
    std::string_view name;   // section name or entry title, trimmed
    std::string_view key;    // field key, trimmed
    std::string_view value;  // field value, trimmed
};
TodoLine classify_todo_line(std::string_view line);

}  // namespace vorn

#pragma once
// Answers already written as JSON text. Large answers (file lists, change lists) are
// written straight into one text rather than built as a tree of one object per entry,
// and the bridge splices that text into its message unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/emitter.hpp"

namespace vorn {

// Room a writer of a large answer reserves beyond its text, so the bridge can wrap the text
// in its result envelope without moving it to new memory.
inline constexpr std::size_t kRawJsonEnvelopeRoom = 64;

// A value that stands for the JSON text `text`, which must be one complete JSON value. The
// text is kept as it is, not copied: a large answer stays one buffer from writer to socket.
Json raw_json(std::string text);
// The text of a value made by raw_json, or nullptr for any other value.
const std::string* raw_json_text(const Json& value);
// Moves the text out of a value made by raw_json; nothing for any other value.
std::optional<std::string> take_raw_json_text(Json& value);
// The value itself, a raw text parsed back into a tree (for callers inside the process).
Json expand_raw_json(Json value);

// Appends `s` as a JSON string literal exactly as Json::dump writes it (with the replace
// error handler): control characters, '"' and '\' escaped, other bytes kept.
void append_json_string(std::string& out, std::string_view s);
// Appends the bytes as a JSON string literal of their lenient decoding (utf8_lossy: each
// maximal ill-formed subsequence becomes one U+FFFD), checking and escaping in one pass.
// False when something was replaced.
bool append_json_string_lossy(std::string& out, std::string_view s);
// For text written into room counted beforehand: how much longer the JSON string literal of
// `s` is than `s` plus its two quotes, and that literal written at `at` (returning its end),
// the same as append_json_string gives for valid UTF-8.
std::size_t json_string_growth(std::string_view s);
char* write_json_string(char* at, std::string_view s);
void append_json_uint(std::string& out, std::uint64_t v);
inline void append_json_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// Hands freed memory back to the system after a large answer: without it, the pages of
// one big answer stay with the allocator (one arena per worker thread) for good.
void release_freed_memory();

// Makes allocations from this size up come straight from the system and go back to it
// when freed (by default the allocator raises that size as large blocks are freed).
void return_large_blocks_to_system();

}  // namespace vorn

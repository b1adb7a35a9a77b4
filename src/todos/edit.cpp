#include "todos/edit.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"

namespace vorn {

namespace {

using Lines = std::vector<std::string>;

// The text between `split` and `join`; `join` puts the one `eol` between all lines.
struct Doc {
    Lines lines;
    std::string eol = "\n";
    bool bom = false;  // the file started with a byte-order mark: it stays in front
};

Doc split(std::string_view text) {
    Doc d;
    d.bom = text.starts_with(kUtf8Bom);
    // The first line break decides for the whole file; text without any break keeps the default
    // `\n`.
    const std::size_t nl = text.find('\n');
    if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') d.eol = "\r\n";
    for (auto l : split_todo_lines(text)) d.lines.emplace_back(l);
    return d;
}

std::string join(const Doc& d) {
    std::string out(d.bom ? kUtf8Bom : std::string_view{});
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        if (i > 0) out += d.eol;
        out += d.lines[i];
    }
    // An empty last line already yields a closing break, so `{"a", ""}` and `{"a"}` both come out
    // as `a` plus one break. The size test has to come first: on shorter text the subtraction
    // would wrap around. `start` leaves the byte-order mark out of that count.
    const std::size_t start = d.bom ? kUtf8Bom.size() : 0;
    if (out.size() < start + d.eol.size() || out.compare(out.size() - d.eol.size(), d.eol.size(), d.eol) != 0)
        out += d.eol;
    return out;
}

bool blank(std::string_view l) { return trim_whitespace(l).empty(); }

bool is_heading(std::string_view l) {
    const auto k = classify_todo_line(l).kind;
    return k == TodoLine::Section || k == TodoLine::Entry;
}

// Index of the first section heading with this name, from `from` on.
std::optional<std::size_t> find_section(const Lines& lines, std::string_view name, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto c = classify_todo_line(lines[i]);
        if (c.kind == TodoLine::Section && c.name == name) return i;
    }
    return std::nullopt;
}

// Where entries go in the section whose heading is at `section`: before its first heading
// (entry or next section), or at the end; intro text stays above.
std::size_t section_insert_point(const Lines& lines, std::size_t section) {
    // Starts below the heading, so an empty section answers the index of the next section, or the
    // list's size at the end of the file.
    std::size_t i = section + 1;
    while (i < lines.size() && !is_heading(lines[i])) ++i;
    return i;
}

// Half-open range of lines: `begin` is the entry's heading, `end` the line after its last one.
struct Block {
    std::size_t begin, end;
};

// The first entry headed `title` in one of the given sections, as the parser would read it.
std::optional<Block> find_block(const Lines& lines, std::string_view title, bool open_only) {
    // The section heading passed last. It stays unset above the first one, so an entry up there
    // belongs to no list and is passed over.
    std::optional<std::string> section;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto c = classify_todo_line(lines[i]);
        if (c.kind == TodoLine::Section) {
            section = std::string(c.name);
            continue;
        }
        if (c.kind != TodoLine::Entry || c.name != title) continue;
        const bool in_list = section == "Open" || (!open_only && section == "Done");
        if (!in_list) continue;
        // Trailing blank lines count as part of the block, so cutting it leaves no gap behind.
        std::size_t end = i + 1;
        while (end < lines.size() && !is_heading(lines[end])) ++end;
        return Block{i, end};
    }
    return std::nullopt;
}

// Copies the block without its trailing blank lines; the caller still has to erase the range from
// `lines`. The heading is never blank, so at least that line remains.
Lines take_block(Lines& lines, Block b) {
    Lines block(lines.begin() + static_cast<std::ptrdiff_t>(b.begin),
                lines.begin() + static_cast<std::ptrdiff_t>(b.end));
    while (!block.empty() && blank(block.back())) block.pop_back();
    return block;
}

// Inserts at `at`, keeping a blank line between preceding text and the new heading.
void insert_entry(Lines& lines, std::size_t at, Lines entry) {
    // Only plain text needs the gap. Directly after a heading or a blank line the entry goes in as
    // it is.
    if (at > 0 && !blank(lines[at - 1]) && classify_todo_line(lines[at - 1]).kind == TodoLine::Text)
        entry.insert(entry.begin(), std::string());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry.begin(), entry.end());
}

}  // namespace

std::string todo_timestamp(std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

Result<std::string, AppError> validate_todo_title(std::string_view title) {
    // Trimming comes first, so a line break at either end is dropped rather than refused, and `  -
    // x` is caught by the test for a leading dash.
    const std::string_view t = trim_whitespace(title);
    if (t.empty()) return Err{err::InvalidPath("Title cannot be empty")};
    if (t.find('\n') != std::string_view::npos || t.find('\r') != std::string_view::npos)
        return Err{err::InvalidPath("Title cannot contain newlines")};
    if (t.starts_with("###") || t.starts_with("##"))
        return Err{err::InvalidPath("Title cannot start with '##' or '###'")};
    if (t.starts_with("-")) return Err{err::InvalidPath("Title cannot start with '-' (reserved for CLI flag parsing)")};
    return std::string(t);
}

std::string apply_create(std::string_view text, std::string_view title, const TodoDraft& draft,
                         const std::optional<std::string>& agent_id, std::string_view stamp) {
    // Built in file order: heading, body, then the fields. The fields stand last, where
    // `apply_resolve` later adds its own.
    Lines entry;
    entry.push_back(fmt::format("### {}", trim_whitespace(title)));
    const std::string_view body = trim_whitespace(draft.body);
    if (!body.empty()) {
        for (auto l : split_todo_lines(body)) {
            // A body line must not turn into a heading of its own.
            if (is_heading(l)) {
                entry.push_back("\\" + std::string(l));
            } else {
                entry.emplace_back(l);
            }
        }
    }
    if (draft.priority != TodoPriority::Unspecified)
        entry.push_back(fmt::format("**Priority:** {}", to_string(draft.priority)));
    entry.push_back(fmt::format("**Created-at:** {}", stamp));
    if (agent_id) entry.push_back(fmt::format("**Created-by-agent:** {}", *agent_id));
    entry.emplace_back();  // the entry ends with an empty line

    if (strip_utf8_bom(text).empty()) {
        Doc d;
        // Stripped text is empty here, so anything in `text` can only be the mark itself.
        d.bom = !text.empty();
        d.lines = {"# TODOS", "", "## Open", ""};
        d.lines.insert(d.lines.end(), entry.begin(), entry.end());
        d.lines.emplace_back();  // a new file ends with the entry's empty line
        return join(d);
    }
    Doc d = split(text);
    if (auto open = find_section(d.lines, "Open")) {
        // The entry now brings two empty lines. At the very end of the text the second one only
        // becomes the closing line break.
        entry.emplace_back();
        insert_entry(d.lines, section_insert_point(d.lines, *open), std::move(entry));
        return join(d);
    }
    // No "Open" section yet: it goes in front of the first section, or at the end, never
    // above lines of the user's own, which would become the new entry's body.
    std::size_t at = d.lines.size();
    // Stops at the first section of any name; with none, `at` stays at the end of the list.
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        if (classify_todo_line(d.lines[i]).kind == TodoLine::Section) {
            at = i;
            break;
        }
    }
    Lines add;
    if (at > 0 && !blank(d.lines[at - 1])) add.emplace_back();
    add.emplace_back("## Open");
    add.emplace_back();
    add.insert(add.end(), entry.begin(), entry.end());
    // Keeps the section that follows apart from the new entry; at the end of the text nothing
    // follows.
    if (at < d.lines.size()) add.emplace_back();
    d.lines.insert(d.lines.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
    return join(d);
}

std::optional<std::string> apply_resolve(std::string_view text, std::string_view title,
                                         const std::optional<std::string>& agent_id, std::string_view stamp) {
    // Order matters: the block is copied, then erased, and only then is "Done" looked up, since
    // erasing shifts the lines behind it. With "Done" below "Open", an index taken earlier would
    // point too far down.
    Doc d = split(text);
    const auto b = find_block(d.lines, trim_whitespace(title), true);
    if (!b) return std::nullopt;
    Lines block = take_block(d.lines, *b);
    block.push_back(fmt::format("**Resolved-at:** {}", stamp));
    if (agent_id) block.push_back(fmt::format("**Resolved-by-agent:** {}", *agent_id));
    block.emplace_back();
    d.lines.erase(d.lines.begin() + static_cast<std::ptrdiff_t>(b->begin),
                  d.lines.begin() + static_cast<std::ptrdiff_t>(b->end));
    std::size_t at;
    if (auto done = find_section(d.lines, "Done")) {
        at = section_insert_point(d.lines, *done);
    } else {
        // An empty last line is reused as the gap above the new heading. The section's own empty
        // line then precedes `at`, so `insert_entry` adds no further one.
        if (!d.lines.empty() && !d.lines.back().empty()) d.lines.emplace_back();
        d.lines.emplace_back("## Done");
        d.lines.emplace_back();
        at = d.lines.size();
    }
    insert_entry(d.lines, at, std::move(block));
    return join(d);
}

std::optional<std::string> apply_promote(std::string_view text, std::string_view title, std::uint32_t number) {
    // Unlike resolving, this leaves the entry where it stands: the edited block goes back in at
    // the index it was cut from.
    Doc d = split(text);
    const auto b = find_block(d.lines, trim_whitespace(title), false);
    if (!b) return std::nullopt;
    Lines block = take_block(d.lines, *b);
    const std::string marker = fmt::format("**Promoted:** #{}", number);
    bool placed = false;
    Lines edited;
    // With `#4` and `#7` already noted and `number` 9, the first line becomes `#9` and the second
    // is dropped. Without such a line the marker goes last.
    for (auto& l : block) {
        const auto c = classify_todo_line(l);
        if (c.kind == TodoLine::Field && c.key == "Promoted") {
            // The parser takes the last readable value; keep one line so it reads ours.
            if (!placed) edited.push_back(marker);
            placed = true;
            continue;
        }
        edited.push_back(std::move(l));
    }
    if (!placed) edited.push_back(marker);
    edited.emplace_back();
    d.lines.erase(d.lines.begin() + static_cast<std::ptrdiff_t>(b->begin),
                  d.lines.begin() + static_cast<std::ptrdiff_t>(b->end));
    d.lines.insert(d.lines.begin() + static_cast<std::ptrdiff_t>(b->begin), edited.begin(), edited.end());
    return join(d);
}

std::string issue_description(const TodoItem& item) {
    // Matched as prefixes without the closing asterisks, after trimming, so indented fields go
    // too. A priority line is not listed and stays in the description.
    static constexpr std::string_view kLeftOut[] = {
        "**Created-at:", "**Created-by-agent:", "**Resolved-at:", "**Resolved-by-agent:", "**Promoted:", "**Source:"};
    std::string out = fmt::format("# {}\n\n", item.title);
    for (auto line : split_todo_lines(item.body)) {
        const std::string_view lead_trimmed = trim_whitespace(line);
        bool drop = false;
        for (auto p : kLeftOut) drop = drop || lead_trimmed.starts_with(p);
        if (!drop) {
            out += line;
            out += '\n';
        }
    }
    out += "\n---\n_Promoted from Vorn workspace TODOs._\n";
    return out;
}

}  // namespace vorn

/*
 * Picks a free folder name for a new agent worktree and turns folder names into display names. One
 * namer serves the whole process, so its threads share the pick counter and the first-run flag. A
 * name goes from a single pick, through a check against disk and current claims, to wider
 * fallbacks when it is taken. Nothing here reserves the result: two callers at once can get the
 * same name, so the caller must claim it and choose again if that fails.
 */
#include "worktree/naming.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include "worktree/claims.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;

const std::array<std::string_view, 41> ANIMAL_NAMES = {
    "elephant", "buffalo",   "giraffe",  "rhino",     "horse",   "zebra", "donkey",  "mule",       "bison",
    "yak",      "muskox",    "gaur",     "sheep",     "goat",    "ibex",  "markhor", "elk",        "caribou",
    "moose",    "gazelle",   "impala",   "springbok", "oryx",    "kudu",  "eland",   "wildebeest", "addax",
    "bongo",    "sable",     "hippo",    "warthog",   "peccary", "llama", "alpaca",  "vicuna",     "guanaco",
    "camel",    "dromedary", "reindeer", "pronghorn", "capybara"};

namespace {

// One generator per thread, so concurrent picks need no lock.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

// Must stay the same folder as worktrees_parent in worktree.cpp, or names are checked in one place
// and used in another.
fs::path parent_folder(const fs::path& workspace) { return workspace / ".worktrees" / "vorn"; }

// A name another spawn of ours is making right now is as taken as one on disk.
bool taken(const fs::path& p) { return entry_exists(p) || is_worktree_claimed(p); }

}  // namespace

bool ensure_starter_names_marker(const fs::path& data_dir) {
    const fs::path marker = data_dir / kStarterMarker;
    if (entry_exists(marker)) return false;
    std::error_code ec;
    if (!data_dir.empty()) fs::create_directories(data_dir, ec);
    std::ofstream f(marker, std::ios::binary);
    return true;
}

AnimalNamer& process_namer() {
    static AnimalNamer namer;
    return namer;
}

std::string pick_animal_name(const fs::path& data_dir) { return process_namer().pick(data_dir); }

std::string choose_worktree_name(const fs::path& workspace, const fs::path& data_dir) {
    return process_namer().choose(workspace, data_dir);
}

std::string AnimalNamer::pick(const fs::path& data_dir) {
    // Only the first call's data_dir counts. Concurrent first callers wait here, so starter_ is
    // settled before it is read below.
    std::call_once(once_, [&] { starter_ = ensure_starter_names_marker(data_dir); });
    // Counts picks, not names used: a starter name that choose finds taken is not offered again.
    const std::uint64_t n = counter_.fetch_add(1);
    if (starter_ && n <= 3) return std::string(ANIMAL_NAMES[n]);
    std::uniform_int_distribution<std::size_t> pick(0, ANIMAL_NAMES.size() - 1);
    return std::string(ANIMAL_NAMES[pick(rng())]);
}

std::vector<std::string> shuffled_animal_names() {
    std::vector<std::string> names(ANIMAL_NAMES.begin(), ANIMAL_NAMES.end());
    // Each name swaps with a random position up to and including its own, which makes every order
    // equally likely.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(names[i], names[pick(rng())]);
    }
    return names;
}

std::string AnimalNamer::choose(const fs::path& workspace, const fs::path& data_dir) {
    const fs::path parent = parent_folder(workspace);
    std::string first = pick(data_dir);
    if (!taken(parent / first)) return first;
    for (const auto& name : shuffled_animal_names()) {
        if (!taken(parent / name)) return name;
    }
    const std::string base = shuffled_animal_names().front();
    // With every plain name taken, one random animal gets a number, "yak-2" to "yak-99"; after
    // that a UUID ends the search.
    for (int n = 2; n <= 99; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!taken(parent / candidate)) return candidate;
    }
    return new_uuid_v4();
}

std::string new_uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the closing NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string agent_name_from_folder(std::string_view folder) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits on each "-", keeping empty pieces: "yak-2" gives "yak" and "2", hence "Agent Yak 2".
    for (;;) {
        std::size_t dash = folder.find('-', start);
        if (dash == std::string_view::npos) {
            pieces.emplace_back(folder.substr(start));
            break;
        }
        pieces.emplace_back(folder.substr(start, dash - start));
        start = dash + 1;
    }
    // Folder names are ASCII ([a-z0-9-] or a UUID); other first characters stay as they are.
    if (!pieces.front().empty()) {
        char& c = pieces.front()[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string out = "Agent ";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += " ";
        out += pieces[i];
    }
    return out;
}

bool is_plain_folder_name(std::string_view name) {
    // A leading "-" could read as a command-line option.
    if (name.empty() || name.size() > 64 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace vorn

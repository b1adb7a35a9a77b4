#pragma once
// Template body of entries_from_listing; included by listing.hpp.
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace vorn {

bool listing_piece_is_utf8(std::string_view piece);

// One listed path, a view into git's output.
struct ListedEntry {
    std::string_view path;
    bool is_dir = false;
    bool is_symlink = false;
};

struct ListedEntries {
    std::vector<ListedEntry> files;  // ascending byte order of path
    bool truncated = false;
};

// The memory of one listing's working tables, handed to the next: pages already in use
// cost far less to fill than fresh ones, and a tree is listed again and again.
struct ListingScratch {
    std::vector<ListedEntry> files;
    boost::unordered_flat_map<std::string_view, std::size_t> index;  // path -> position in files
};

// The entries of entries_from_listing as views into `bytes`: no copy of any path. Its
// tables are built in `scratch`'s memory, which keep_scratch takes back once the entries
// are no longer needed.
template <class IsLink>
ListedEntries listed_entries(std::string_view bytes, std::size_t cap, IsLink is_link, ListingScratch& scratch) {
    ListedEntries result;
    auto& index = scratch.index;
    index.clear();
    index.reserve(std::min<std::size_t>(cap, 1 << 16));
    auto& files = result.files;
    files = std::move(scratch.files);
    files.clear();
    files.reserve(std::min<std::size_t>(cap, 1 << 16));
    // Directory paths are prefixes of the pieces, so they are views as well.
    auto full = [&] { return files.size() >= cap; };
    // git lists a folder's files one after another: once a folder's leading folders are
    // all entered, the next file in the same folder needs no lookups for them.
    std::string_view entered_folder;
    std::size_t start = 0;
    while (start < bytes.size() && !full()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view piece = bytes.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || !listing_piece_is_utf8(piece)) continue;
        const std::size_t last_slash = piece.rfind('/');
        const std::string_view folder = last_slash == std::string_view::npos ? std::string_view() : piece.substr(0, last_slash);
        if (folder != entered_folder) {
            bool stop = false;
            for (std::size_t slash = piece.find('/'); slash != std::string_view::npos; slash = piece.find('/', slash + 1)) {
                if (full()) {
                    stop = true;
                    break;
                }
                const std::string_view dir = piece.substr(0, slash);
                if (index.emplace(dir, files.size()).second) files.push_back(ListedEntry{dir, true, false});
            }
            if (stop) break;
            entered_folder = folder;
        }
        if (full()) break;
        const bool link = is_link(piece);
        auto [it, inserted] = index.emplace(piece, files.size());
        if (inserted) {
            files.push_back(ListedEntry{piece, false, link});
        } else {
            files[it->second] = ListedEntry{piece, false, link};
        }
    }
    result.truncated = files.size() >= cap;
    // Paths are unique here, so a stable sort orders them exactly as any sort would; it is
    // much faster on git's output, which arrives as a few already sorted runs.
    std::stable_sort(files.begin(), files.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
    return result;
}

template <class IsLink>
ListedEntries listed_entries(std::string_view bytes, std::size_t cap, IsLink is_link) {
    ListingScratch scratch;
    return listed_entries(bytes, cap, std::move(is_link), scratch);
}

// Takes the memory of `done` back into `scratch` for the next listing.
inline void keep_scratch(ListedEntries&& done, ListingScratch& scratch) {
    scratch.files = std::move(done.files);
    scratch.files.clear();
    scratch.index.clear();  // its views point into output that is about to go
}

// The entries with paths of their own.
inline ListFilesResult owned_listing(const ListedEntries& listed) {
    ListFilesResult result;
    result.truncated = listed.truncated;
    result.files.reserve(listed.files.size());
    for (const ListedEntry& e : listed.files) result.files.push_back(FileEntry{std::string(e.path), e.is_dir, e.is_symlink});
    return result;
}

template <class IsLink>
ListFilesResult entries_from_listing(std::string_view bytes, std::size_t cap, IsLink is_link) {
    return owned_listing(listed_entries(bytes, cap, std::move(is_link)));
}

}  // namespace vorn

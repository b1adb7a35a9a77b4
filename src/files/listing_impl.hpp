#pragma once
// Template body of entries_from_listing; included by listing.hpp.
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/pages.hpp"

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
    using Index = boost::unordered_flat_map<std::string_view, std::size_t, std::hash<std::string_view>>;
    std::vector<ListedEntry> files;
    Index index;  // path -> position in files
};

// Builds the entries of entries_from_listing as views into git's output, piece by piece,
// so a listing can be built while git is still writing it: no copy of any path. Its tables
// are built in `scratch`'s memory, which keep_scratch takes back once the entries are no
// longer needed. The bytes given to add() must stay where they are until then.
template <class IsLink>
class ListingBuilder {
public:
    ListingBuilder(std::size_t cap, IsLink is_link, ListingScratch& scratch)
        : cap_(cap), is_link_(std::move(is_link)), index_(scratch.index) {
        index_.clear();
        index_.reserve(std::min<std::size_t>(cap, 1 << 16));
        files_ = std::move(scratch.files);
        files_.clear();
        files_.reserve(std::min<std::size_t>(cap, 1 << 16));
    }

    bool full() const { return files_.size() >= cap_; }

    // Drops what was added: the bytes it was built on have moved.
    void restart() {
        index_.clear();
        files_.clear();
        entered_folder_ = {};
    }

    // The NUL-separated pieces of `bytes`; a last piece without its NUL counts as whole.
    void add(std::string_view bytes) {
        std::size_t start = 0;
        while (start < bytes.size() && !full()) {
            std::size_t end = bytes.find('\0', start);
            if (end == std::string_view::npos) end = bytes.size();
            const std::string_view piece = bytes.substr(start, end - start);
            start = end + 1;
            if (!piece.empty() && listing_piece_is_utf8(piece)) add_piece(piece);
        }
    }

    ListedEntries finish() && {
        ListedEntries result;
        result.truncated = full();
        result.files = std::move(files_);
        // Paths are unique here, so a stable sort orders them exactly as any sort would; it is
        // much faster on git's output, which arrives as a few already sorted runs.
        std::stable_sort(result.files.begin(), result.files.end(),
                         [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
        return result;
    }

private:
    void add_piece(std::string_view piece) {
        const std::size_t last_slash = piece.rfind('/');
        const std::string_view folder =
            last_slash == std::string_view::npos ? std::string_view() : piece.substr(0, last_slash);
        // git lists a folder's files one after another: once a folder's leading folders are
        // all entered, the next file in the same folder needs no lookups for them. Directory
        // paths are prefixes of the pieces, so they are views as well.
        if (folder != entered_folder_) {
            for (std::size_t slash = piece.find('/'); slash != std::string_view::npos;
                 slash = piece.find('/', slash + 1)) {
                if (full()) return;
                const std::string_view dir = piece.substr(0, slash);
                if (index_.emplace(dir, files_.size()).second) files_.push_back(ListedEntry{dir, true, false});
            }
            entered_folder_ = folder;
        }
        if (full()) return;
        const bool link = is_link_(piece);
        auto [it, inserted] = index_.emplace(piece, files_.size());
        if (inserted) {
            files_.push_back(ListedEntry{piece, false, link});
        } else {
            files_[it->second] = ListedEntry{piece, false, link};
        }
    }

    std::size_t cap_;
    IsLink is_link_;
    ListingScratch::Index& index_;
    std::vector<ListedEntry> files_;
    std::string_view entered_folder_;
};

// git's output as it arrives, each whole piece given to the builder at once, so the entries
// are built while git is still listing. The entries are views into the output, which
// therefore must not move: it is written into room reserved up front (address space only
// until used). An output that outgrows the room is only kept, and its entries are built
// from the whole of it once it is complete.
template <class Builder>
class StreamedOutput {
public:
    static constexpr std::size_t kRoom = 32u << 20;

    explicit StreamedOutput(Builder& builder, std::size_t room = kRoom) : builder_(builder) { bytes_.reserve(room); }

    void take(std::string_view chunk) {
        if (!streaming_) {
            append_mapped(bytes_, chunk);
            return;
        }
        if (builder_.full()) return;  // nothing after the cap is listed
        const std::size_t from = bytes_.size();
        if (from + chunk.size() > bytes_.capacity()) {
            streaming_ = false;  // the bytes move, and the views into them with them
            append_mapped(bytes_, chunk);
            return;
        }
        if (from + chunk.size() > mapped_) {
            mapped_ = std::min(bytes_.capacity(), from + chunk.size() + kMapStep);
            map_for_writing(bytes_.data() + from, mapped_ - from);
        }
        bytes_.append(chunk);
        const std::size_t nul = bytes_.rfind('\0');
        if (nul == std::string::npos || nul < from) return;
        builder_.add(std::string_view(bytes_).substr(entered_, nul + 1 - entered_));
        entered_ = nul + 1;
    }

    // The entries of the whole output, once it has ended.
    ListedEntries finish() && {
        if (streaming_) {
            builder_.add(std::string_view(bytes_).substr(entered_));
        } else {
            builder_.restart();
            builder_.add(bytes_);
        }
        return std::move(builder_).finish();
    }

    // Whether every whole piece so far went to the builder as it came.
    bool streamed() const { return streaming_; }
    std::string_view bytes() const { return bytes_; }

private:
    static constexpr std::size_t kMapStep = 1u << 20;
    Builder& builder_;
    std::string bytes_;
    std::size_t entered_ = 0;  // bytes already given to the builder
    std::size_t mapped_ = 0;
    bool streaming_ = true;
};

template <class IsLink>
ListedEntries listed_entries(std::string_view bytes, std::size_t cap, IsLink is_link, ListingScratch& scratch) {
    ListingBuilder<IsLink> builder(cap, std::move(is_link), scratch);
    builder.add(bytes);
    return std::move(builder).finish();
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
    for (const ListedEntry& e : listed.files)
        result.files.push_back(FileEntry{std::string(e.path), e.is_dir, e.is_symlink});
    return result;
}

template <class IsLink>
ListFilesResult entries_from_listing(std::string_view bytes, std::size_t cap, IsLink is_link) {
    return owned_listing(listed_entries(bytes, cap, std::move(is_link)));
}

}  // namespace vorn

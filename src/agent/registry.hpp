#pragma once
// The recent terminal output of every agent and shell terminal, bounded per buffer and in
// total, plus which agent the interface shows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

inline constexpr std::size_t AGENT_BUFFER_INITIAL_CAPACITY = 65536;
inline constexpr std::size_t AGENT_BUFFER_MAX_BYTES = 524288;
inline constexpr std::size_t REGISTRY_MAX_TOTAL_BYTES = 8388608;
inline constexpr std::size_t EVICTED_BUFFER_MAX_BYTES = 8192;
inline constexpr std::size_t TRIM_NEWLINE_WINDOW = 1024;

// A growable ring of bytes: appends copy into free space, dropping from the front only
// moves the head.
class ByteRing {
public:
    // Growth doubles the capacity, but not past `growth_limit` unless one append needs more.
    explicit ByteRing(std::size_t capacity = 0, std::size_t growth_limit = SIZE_MAX)
        : buf_(capacity), growth_limit_(growth_limit) {}
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return buf_.size(); }
    char at(std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    void append(std::string_view bytes);
    void drop_front(std::size_t n);
    std::string to_string() const;
    // Gives back memory once a buffer's limit was lowered.
    void shrink_to_fit();

private:
    // Copies the bytes, oldest first, to `to` (room for size() bytes).
    void copy_to(char* to) const;
    // Moves the bytes, oldest first, into a buffer of `capacity` (at least size()).
    void relocate(std::size_t capacity);

    std::vector<char> buf_;
    std::size_t growth_limit_;
    std::size_t head_ = 0, len_ = 0;
};

// Room above a full buffer for the flush that is appended before the trim: the largest
// flush must fit, or a full buffer would be copied into a new one at every flush.
inline constexpr std::size_t AGENT_BUFFER_APPEND_SLACK = 98304;

struct AgentBuffer {
    // Without the growth limit a full buffer would double to twice its limit in memory.
    ByteRing data{AGENT_BUFFER_INITIAL_CAPACITY, AGENT_BUFFER_MAX_BYTES + AGENT_BUFFER_APPEND_SLACK};
    std::size_t max_bytes = AGENT_BUFFER_MAX_BYTES;
    std::chrono::steady_clock::time_point last_touched = std::chrono::steady_clock::now();

    // Cuts to at most max_bytes, starting at a line start when a line feed lies within
    // TRIM_NEWLINE_WINDOW bytes after the cut, else at a UTF-8 character boundary.
    // Returns the number of bytes removed.
    std::size_t trim();
};

struct AgentBufferStats {
    std::size_t agent_bytes = 0;
    std::size_t total_bytes = 0;
    std::size_t agent_count = 0;
};

class AgentRegistry {
public:
    AgentRegistry() = default;

    // Stores a flush of output for the id, trims, and evicts least recently touched
    // buffers (never the selected one) while the total is above the limit. Returns whether the id
    // was selected as the bytes went in, so a chunk is shown live exactly when it is not already
    // part of the tail that a new selection reads.
    bool append(std::string_view id, std::string_view bytes);
    // Replaces the selection and returns the former one.
    std::optional<std::string> set_selected(std::optional<std::string> id);
    std::optional<std::string> selected() const;
    bool is_selected(std::string_view id) const;
    // The raw buffered bytes ("" for an unknown id, which creates nothing); touches the buffer.
    std::string tail_bytes(std::string_view id);
    // The buffered bytes decoded leniently as UTF-8.
    std::string tail(std::string_view id);

    std::size_t agent_bytes(std::string_view id) const;
    std::size_t total_bytes() const;
    std::size_t agent_count() const;
    std::optional<std::size_t> max_bytes_of(std::string_view id) const;

private:
    mutable std::mutex m_;
    std::optional<std::string> selected_agent_;
    std::unordered_map<std::string, AgentBuffer> buffers_;
    std::size_t total_bytes_ = 0;
};

}  // namespace vorn

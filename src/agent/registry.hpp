#pragma once
// The recent terminal output of every agent and shell terminal, bounded per buffer and in
// total, plus which agent the interface shows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn {

inline constexpr std::size_t AGENT_BUFFER_MAX_BYTES = 524288;
inline constexpr std::size_t REGISTRY_MAX_TOTAL_BYTES = 8388608;
inline constexpr std::size_t EVICTED_BUFFER_MAX_BYTES = 8192;
inline constexpr std::size_t TRIM_NEWLINE_WINDOW = 1024;

// A growable ring of bytes: appends copy into free space, dropping from the front only
// moves the head. Its memory is left unwritten until bytes go in, so room not yet used
// costs no resident memory.
class ByteRing {
public:
    // Growth doubles the capacity, but not past `growth_limit` unless one append needs more.
    explicit ByteRing(std::size_t capacity = 0, std::size_t growth_limit = SIZE_MAX)
        : buf_(capacity ? new char[capacity] : nullptr), cap_(capacity), growth_limit_(growth_limit) {}
    ByteRing(ByteRing&&) noexcept = default;
    ByteRing& operator=(ByteRing&&) noexcept = default;
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return cap_; }
    char at(std::size_t i) const { return buf_[(head_ + i) % cap_]; }
    // The position of the first `c` in [from, to), else the end of that range (`to`, or
    // size() when `to` lies beyond it).
    std::size_t find(char c, std::size_t from, std::size_t to) const;
    void append(std::string_view bytes);
    void drop_front(std::size_t n);
    std::string to_string() const;
    // Gives back the room beyond the bytes held (a buffer whose limit was lowered, or whose
    // output has ended).
    void shrink_to_fit();
    // Lowers or raises the growth limit; room above a lowered one goes back at once.
    void set_growth_limit(std::size_t limit);
    // Gives back the room above the growth limit that one large append needed.
    void fit_growth_limit();

private:
    // Copies the bytes, oldest first, to `to` (room for size() bytes).
    void copy_to(char* to) const;
    // Moves the bytes, oldest first, into a buffer of `capacity` (at least size()).
    void relocate(std::size_t capacity);

    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t growth_limit_;
    std::size_t head_ = 0, len_ = 0;
};

// Room above a full buffer for the flush that is appended before the trim: the largest
// flush must fit, or a full buffer would be copied into a new one at every flush.
inline constexpr std::size_t AGENT_BUFFER_APPEND_SLACK = 98304;

struct AgentBuffer {
    // Grows with its content from nothing: a buffer per agent ever started, most of them
    // short, must not cost a fixed amount each. Without the growth limit a full buffer
    // would double to twice its limit in memory.
    ByteRing data{0, AGENT_BUFFER_MAX_BYTES + AGENT_BUFFER_APPEND_SLACK};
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
    // The output of the id has ended (its program is gone): its buffer keeps the bytes, for
    // a tail read later, but no more room than they take.
    void release(std::string_view id);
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
    // The memory the buffers take (their capacity); the total limit applies to this.
    std::size_t held_bytes() const;
    std::size_t agent_count() const;
    std::optional<std::size_t> max_bytes_of(std::string_view id) const;

private:
    // Looked up by view: a flush of output must not allocate a key under the lock.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Buffers = std::unordered_map<std::string, AgentBuffer, KeyHash, std::equal_to<>>;

    mutable std::mutex m_;
    std::optional<std::string> selected_agent_;
    Buffers buffers_;
    std::size_t total_bytes_ = 0;
    std::size_t held_bytes_ = 0;
};

}  // namespace vorn

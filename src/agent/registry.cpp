/*
 * Keeps the latest output of each id in a ring of bytes and holds the sum of the rings under a
 * limit. An append goes into the ring, is trimmed to the buffer's own limit, and then updates two
 * running totals, bytes stored and capacity held, which decide whether other buffers must shrink.
 * Those totals, the buffers and the selection share one mutex, so code that changes a ring must
 * correct the totals under the same lock.
 */
#include "agent/registry.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace vorn {

void ByteRing::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (len_ + bytes.size() > cap_) {
        // Doubles up to the growth limit, or takes exactly what is needed if that is more. From
        // capacity 0 doubling gives 0, so the first append sets the size.
        relocate(std::max(std::min(cap_ * 2, growth_limit_), len_ + bytes.size()));
    }
    // The free space may wrap. With capacity 8, head 6 and length 1, three bytes go to index 7,
    // then 0 and 1.
    const std::size_t tail = (head_ + len_) % cap_;
    const std::size_t first = std::min(bytes.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, bytes.data(), first);
    std::memcpy(buf_.get(), bytes.data() + first, bytes.size() - first);
    len_ += bytes.size();
}

void ByteRing::drop_front(std::size_t n) {
    n = std::min(n, len_);
    if (n == 0) return;
    head_ = (head_ + n) % cap_;
    len_ -= n;
    if (len_ == 0) head_ = 0;
}

void ByteRing::shrink_to_fit() {
    if (cap_ != len_) relocate(len_);
}

void ByteRing::set_growth_limit(std::size_t limit) {
    growth_limit_ = limit;
    fit_growth_limit();
}

void ByteRing::fit_growth_limit() {
    if (cap_ > growth_limit_) relocate(std::max(len_, growth_limit_));
}

void ByteRing::copy_to(char* to) const {
    // Also covers a ring without memory, whose buffer is null.
    if (len_ == 0) return;
    const std::size_t first = std::min(len_, cap_ - head_);
    std::memcpy(to, buf_.get() + head_, first);
    std::memcpy(to + first, buf_.get(), len_ - first);
}

void ByteRing::relocate(std::size_t capacity) {
    // Allocates before touching any member, so a failed allocation leaves the ring as it was.
    std::unique_ptr<char[]> moved(capacity ? new char[capacity] : nullptr);
    copy_to(moved.get());
    buf_ = std::move(moved);
    cap_ = capacity;
    head_ = 0;
}

std::size_t ByteRing::find(char c, std::size_t from, std::size_t to) const {
    to = std::min(to, len_);
    while (from < to) {
        // The bytes from `from` up to the end of the buffer or `to`, whichever comes first.
        const std::size_t at = (head_ + from) % cap_;
        // Each pass searches one contiguous stretch, so a wrapped range takes two.
        const std::size_t run = std::min(to - from, cap_ - at);
        if (const void* hit = std::memchr(buf_.get() + at, c, run)) {
            return from + static_cast<std::size_t>(static_cast<const char*>(hit) - (buf_.get() + at));
        }
        from += run;
    }
    return to;
}

std::string ByteRing::to_string() const {
    std::string out(len_, '\0');
    copy_to(out.data());
    return out;
}

std::size_t AgentBuffer::trim() {
    const std::size_t len = data.size();
    if (len <= max_bytes) return 0;
    if (max_bytes == 0) {
        data.drop_front(len);
        return len;
    }
    const std::size_t cut = len - max_bytes;
    const std::size_t window_end = std::min(len, cut + TRIM_NEWLINE_WINDOW);
    // The line feed itself goes too, so the kept text begins with the next line. This can remove
    // up to TRIM_NEWLINE_WINDOW bytes more than the limit demands.
    if (const std::size_t p = data.find('\n', cut, window_end); p < window_end) {
        data.drop_front(p + 1);
        return p + 1;
    }
    // Continuation bytes have the form 10xxxxxx. A cut after the first byte of a three-byte
    // character skips the other two.
    std::size_t q = cut;
    while (q < len && (static_cast<unsigned char>(data.at(q)) & 0xC0) == 0x80) ++q;
    data.drop_front(q);
    return q;
}

bool AgentRegistry::append(std::string_view id, std::string_view bytes) {
    std::lock_guard lk(m_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) it = buffers_.emplace(std::string(id), AgentBuffer{}).first;
    AgentBuffer& b = it->second;
    const std::size_t before = b.data.size();
    const std::size_t held_before = b.data.capacity();
    b.data.append(bytes);
    b.trim();
    b.data.fit_growth_limit();
    b.last_touched = std::chrono::steady_clock::now();
    const std::size_t after = b.data.size();
    // The buffer can end up smaller than before: 10 bytes added to a full one, with a line feed
    // 490 bytes past the cut, remove 501. The difference is unsigned, hence the two branches.
    if (after >= before) {
        total_bytes_ += after - before;
    } else {
        total_bytes_ -= std::min(total_bytes_, before - after);
    }
    held_bytes_ = held_bytes_ - std::min(held_bytes_, held_before) + b.data.capacity();
    // The limit counts the memory the buffers take, which covers the bytes they hold.
    while (held_bytes_ > REGISTRY_MAX_TOTAL_BYTES || total_bytes_ > REGISTRY_MAX_TOTAL_BYTES) {
        AgentBuffer* victim = nullptr;
        // Picks the least recently touched buffer above the evicted size, passing over the
        // selected one. A victim is trimmed to at most that size and never qualifies again in this
        // loop, so the loop ends even if the total stays too high.
        for (auto& [key, buf] : buffers_) {
            if (buf.data.size() <= EVICTED_BUFFER_MAX_BYTES) continue;
            if (selected_agent_ && *selected_agent_ == key) continue;
            if (!victim || buf.last_touched < victim->last_touched) victim = &buf;
        }
        if (!victim) break;
        const std::size_t victim_held = victim->data.capacity();
        // Stays in force after the eviction, so later appends to this buffer are trimmed to the
        // low limit as well.
        victim->max_bytes = EVICTED_BUFFER_MAX_BYTES;
        const std::size_t removed = victim->trim();
        // Later output of an evicted buffer never grows it far past its low limit again.
        victim->data.set_growth_limit(EVICTED_BUFFER_MAX_BYTES + AGENT_BUFFER_APPEND_SLACK);
        victim->data.shrink_to_fit();
        total_bytes_ -= std::min(total_bytes_, removed);
        held_bytes_ = held_bytes_ - std::min(held_bytes_, victim_held) + victim->data.capacity();
    }
    return selected_agent_ && *selected_agent_ == id;
}

void AgentRegistry::release(std::string_view id) {
    std::lock_guard lk(m_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return;
    ByteRing& ring = it->second.data;
    const std::size_t held_before = ring.capacity();
    // The stored bytes stay, so only the held total changes. A later append still works and grows
    // the ring again.
    ring.shrink_to_fit();
    held_bytes_ = held_bytes_ - std::min(held_bytes_, held_before) + ring.capacity();
}

std::optional<std::string> AgentRegistry::set_selected(std::optional<std::string> id) {
    std::lock_guard lk(m_);
    return std::exchange(selected_agent_, std::move(id));
}

std::optional<std::string> AgentRegistry::selected() const {
    std::lock_guard lk(m_);
    return selected_agent_;
}

bool AgentRegistry::is_selected(std::string_view id) const {
    std::lock_guard lk(m_);
    return selected_agent_ && *selected_agent_ == id;
}

std::string AgentRegistry::tail_bytes(std::string_view id) {
    std::lock_guard lk(m_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return {};
    // Reading counts as use and postpones eviction.
    it->second.last_touched = std::chrono::steady_clock::now();
    return it->second.data.to_string();
}

// Decodes a copy after tail_bytes has released the lock, so appends need not wait for it.
std::string AgentRegistry::tail(std::string_view id) { return utf8_lossy(tail_bytes(id)); }

std::size_t AgentRegistry::agent_bytes(std::string_view id) const {
    std::lock_guard lk(m_);
    auto it = buffers_.find(id);
    return it == buffers_.end() ? 0 : it->second.data.size();
}

std::size_t AgentRegistry::total_bytes() const {
    std::lock_guard lk(m_);
    return total_bytes_;
}

std::size_t AgentRegistry::held_bytes() const {
    std::lock_guard lk(m_);
    return held_bytes_;
}

std::size_t AgentRegistry::agent_count() const {
    std::lock_guard lk(m_);
    return buffers_.size();
}

std::optional<std::size_t> AgentRegistry::max_bytes_of(std::string_view id) const {
    std::lock_guard lk(m_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return std::nullopt;
    return it->second.max_bytes;
}

}  // namespace vorn

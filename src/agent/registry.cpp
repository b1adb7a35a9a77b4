#include "agent/registry.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace vorn {

void ByteRing::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (len_ + bytes.size() > buf_.size()) {
        relocate(std::max(std::min(buf_.size() * 2, growth_limit_), len_ + bytes.size()));
    }
    const std::size_t cap = buf_.size();
    const std::size_t tail = (head_ + len_) % cap;
    const std::size_t first = std::min(bytes.size(), cap - tail);
    std::memcpy(buf_.data() + tail, bytes.data(), first);
    std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
    len_ += bytes.size();
}

void ByteRing::drop_front(std::size_t n) {
    n = std::min(n, len_);
    if (n == 0) return;
    head_ = (head_ + n) % buf_.size();
    len_ -= n;
    if (len_ == 0) head_ = 0;
}

void ByteRing::shrink_to_fit() { relocate(std::max<std::size_t>(len_, 1)); }

void ByteRing::copy_to(char* to) const {
    if (len_ == 0) return;
    const std::size_t first = std::min(len_, buf_.size() - head_);
    std::memcpy(to, buf_.data() + head_, first);
    std::memcpy(to + first, buf_.data(), len_ - first);
}

void ByteRing::relocate(std::size_t capacity) {
    std::vector<char> moved(capacity);
    copy_to(moved.data());
    buf_ = std::move(moved);
    head_ = 0;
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
    for (std::size_t p = cut; p < window_end; ++p) {
        if (data.at(p) == '\n') {
            data.drop_front(p + 1);
            return p + 1;
        }
    }
    std::size_t q = cut;
    while (q < len && (static_cast<unsigned char>(data.at(q)) & 0xC0) == 0x80) ++q;
    data.drop_front(q);
    return q;
}

bool AgentRegistry::append(std::string_view id, std::string_view bytes) {
    std::lock_guard lk(m_);
    auto it = buffers_.find(std::string(id));
    if (it == buffers_.end()) it = buffers_.emplace(std::string(id), AgentBuffer{}).first;
    AgentBuffer& b = it->second;
    const std::size_t before = b.data.size();
    b.data.append(bytes);
    b.trim();
    b.last_touched = std::chrono::steady_clock::now();
    const std::size_t after = b.data.size();
    if (after >= before) {
        total_bytes_ += after - before;
    } else {
        total_bytes_ -= std::min(total_bytes_, before - after);
    }
    while (total_bytes_ > REGISTRY_MAX_TOTAL_BYTES) {
        AgentBuffer* victim = nullptr;
        for (auto& [key, buf] : buffers_) {
            if (buf.data.size() <= EVICTED_BUFFER_MAX_BYTES) continue;
            if (selected_agent_ && *selected_agent_ == key) continue;
            if (!victim || buf.last_touched < victim->last_touched) victim = &buf;
        }
        if (!victim) break;
        victim->max_bytes = EVICTED_BUFFER_MAX_BYTES;
        const std::size_t removed = victim->trim();
        victim->data.shrink_to_fit();
        total_bytes_ -= std::min(total_bytes_, removed);
    }
    return selected_agent_ && *selected_agent_ == id;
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
    auto it = buffers_.find(std::string(id));
    if (it == buffers_.end()) return {};
    it->second.last_touched = std::chrono::steady_clock::now();
    return it->second.data.to_string();
}

std::string AgentRegistry::tail(std::string_view id) { return utf8_lossy(tail_bytes(id)); }

std::size_t AgentRegistry::agent_bytes(std::string_view id) const {
    std::lock_guard lk(m_);
    auto it = buffers_.find(std::string(id));
    return it == buffers_.end() ? 0 : it->second.data.size();
}

std::size_t AgentRegistry::total_bytes() const {
    std::lock_guard lk(m_);
    return total_bytes_;
}

std::size_t AgentRegistry::agent_count() const {
    std::lock_guard lk(m_);
    return buffers_.size();
}

std::optional<std::size_t> AgentRegistry::max_bytes_of(std::string_view id) const {
    std::lock_guard lk(m_);
    auto it = buffers_.find(std::string(id));
    if (it == buffers_.end()) return std::nullopt;
    return it->second.max_bytes;
}

}  // namespace vorn

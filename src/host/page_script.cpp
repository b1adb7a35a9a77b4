#include "host/page_script.hpp"

#include <cstdint>
#include <cstring>

#include "base/text.hpp"
#include "host/bridge.hpp"

namespace vorn {
namespace {

constexpr std::string_view kHead = "window.__vornBridge.receive(";

void append_utf16_escape(std::string& out, std::uint32_t unit) {
    constexpr char kHex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
    out.append(text, sizeof text);
}

// End of the run of ASCII bytes starting at `i`, eight bytes at a time where it can.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

void write_page_receive_script(std::string& out, std::string_view frame, std::size_t count) {
    std::string repaired;
    if (!utf8_valid(frame)) {
        repaired = utf8_lossy(frame);
        frame = repaired;
    }
    const bool batch = count > 1;
    out.clear();
    out.reserve(kHead.size() + OutboundQueue::kBatchHead.size() + frame.size() + frame.size() / 16 + 3);
    out += kHead;
    if (batch) out += OutboundQueue::kBatchHead;
    std::size_t i = 0;
    while (i < frame.size()) {
        const std::size_t end = ascii_run_end(frame, i);
        out.append(frame.data() + i, end - i);
        i = end;
        if (i == frame.size()) break;
        // A well-formed sequence (checked above): its length follows from the lead byte.
        const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[k])); };
        const std::uint32_t lead = byte(i);
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        std::uint32_t code = lead & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (byte(i + k) & 0x3F);
        i += len;
        if (code >= 0x10000) {
            code -= 0x10000;
            append_utf16_escape(out, 0xD800 + (code >> 10));
            append_utf16_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
            append_utf16_escape(out, code);
        }
    }
    if (batch) out += OutboundQueue::kBatchTail;
    out += ')';
}

std::string page_receive_script(std::string_view frame) {
    std::string out;
    write_page_receive_script(out, frame, 1);
    return out;
}

}  // namespace vorn

/*
 * Builds the script call that passes a frame to the page, in pure ASCII. Runs of ASCII are copied
 * whole, and each other sequence is decoded to a code point and written as one or two UTF-16
 * escapes. A batch gets an extra head and tail around the joined messages.
 */
#include "host/page_script.hpp"

#include <cstdint>
#include <cstring>

#include "base/pages.hpp"
#include "base/text.hpp"
#include "host/bridge.hpp"

namespace vorn {
namespace {

constexpr std::string_view kHead = "window.__vornBridge.receive(";

void append_utf16_escape(std::string& out, std::uint32_t unit) {
    constexpr char kHex[] = "0123456789abcdef";
    const char text[6] = {
        '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(text, sizeof text);
}

// End of the run of ASCII bytes starting at `i`, eight bytes at a time where it can.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    // A non-ASCII byte has its top bit set, so one mask tests eight bytes in either byte order.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // The byte loop below then finds the exact place, and also covers a tail shorter than
        // eight.
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

void write_page_receive_script(std::string& out, std::string_view frame, std::size_t count) {
    const bool batch = count > 1;
    out.clear();
    reserve_mapped(out, kHead.size() + OutboundQueue::kBatchHead.size() + frame.size() + frame.size() / 16 + 3);
    out += kHead;
    if (batch) out += OutboundQueue::kBatchHead;
    std::size_t i = 0;
    while (i < frame.size()) {
        const std::size_t end = ascii_run_end(frame, i);
        out.append(frame.data() + i, end - i);
        i = end;
        if (i == frame.size()) break;
        // Checked here rather than in a pass of its own: an ill-formed sequence is one U+FFFD.
        std::size_t ill_formed = 0;
        const std::size_t len = utf8_sequence_length(frame, i, ill_formed);
        if (len == 0) {
            append_utf16_escape(out, 0xFFFD);
            i += ill_formed;
            continue;
        }
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[k]));
        };
        std::uint32_t code = byte(i) & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (byte(i + k) & 0x3F);
        i += len;
        if (code >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: 1F600 less 10000 is F600, which splits
            // into D83D and DE00.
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

#pragma once
// The script that hands one outgoing frame to the page in the window.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// `window.__vornBridge.receive(<frame>)` for a frame of JSON text, with every non-ASCII
// character written as a \u escape (bytes that are not UTF-8 as U+FFFD): the same JSON value.
// All-ASCII script text stays one byte per character in the web engine, where a single
// non-ASCII character would double the size of the whole script, and the plain call shape
// lets the engine read the argument with its JSON parser instead of the script parser.
std::string page_receive_script(std::string_view frame);
// The same for the frame of `count` messages joined by commas (a batch when more than one),
// written into `out` (cleared first) so a caller may keep one buffer for every frame.
void write_page_receive_script(std::string& out, std::string_view joined, std::size_t count);

}  // namespace vorn

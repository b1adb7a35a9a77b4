#pragma once
// The desktop clipboard, the primary selection and dropped files for the page's terminals.
// The web engine hands the page neither the clipboard's images nor a dropped file's path,
// so these are read here, with GTK, on the main thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace vorn {

// Stores image bytes the way save_clipboard_image does; answers the file's path.
using SaveImage = std::function<CommandResult(std::vector<std::uint8_t>)>;

// "read" ({"selection": "clipboard"|"primary", "image": bool}) answers
// {"files": [...], "unreadable": [...], "image": path|null, "text": text|null}: the files
// copied in a file manager, else an image (stored through `save` when "image" is true),
// else the text. "write" ({"text", "selection"}) puts text there.
void clipboard_command(std::string_view command, const Json& args, const SaveImage& save, Responder respond);

// Local paths of a list of URIs; names that are not UTF-8 go to `unreadable`, shown as
// the file system's display names.
void paths_of_uris(const std::vector<std::string>& uris, std::vector<std::string>& paths,
                   std::vector<std::string>& unreadable);

// Files dropped on the view are announced with "files-dropped" {"paths", "unreadable",
// "x", "y"} (page coordinates); the page types them where they fell. `emit` runs on the
// main thread.
void take_file_drops(WebKitWebView* view, std::function<void(Json)> emit);

}  // namespace vorn

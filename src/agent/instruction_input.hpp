#pragma once
// Giving a freshly started agent its instruction. A terminal program takes typed keys only
// once it has drawn its input prompt; text typed while it starts
// sits in its input box with the Enter lost, and text typed into a start-up dialog (the
// folder-trust question) answers the dialog instead.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

class Agent;
class AgentRegistry;

// What the latest screen of a program's output shows: still starting, a dialog that waits
// for an answer (folder trust, sign-in, a key to confirm), or its input prompt.
enum class InputScreen : std::uint8_t { Starting, Dialog, Prompt };
// The output as plain text: escape sequences removed, a cursor move to the right or to a
// column (which programs draw instead of blanks) as one blank, a move to another row as a
// line break.
std::string screen_text(std::string_view output);
// Once a dialog has shown, only a prompt drawn in an input box (its top edge on the line
// above) counts, so the dialog's own highlighted choice is not taken for one.
InputScreen input_screen(std::string_view output);

// Whether the program asked for bracketed paste and has not turned it off again.
bool wants_bracketed_paste(std::string_view output);

// Waits until the program has shown its input prompt for a second, then types
// `text` (text of several lines as a bracketed paste when the program asked for that) and
// submits it with a separate Enter, once the program has drawn the typed line (or after 10 s). A dialog is waited out
// for as long as the program runs: the user answers it. A program that shows neither gets the text after 30 s. Fails
// when the program ends first.
Task<AppResult<Unit>> type_and_submit(std::shared_ptr<Agent> agent, std::shared_ptr<AgentRegistry> registry,
                                      std::string text);

}  // namespace vorn

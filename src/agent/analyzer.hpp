#pragma once
// Output analysis: escape-sequence stripping across chunk boundaries and detectors that
// look for noteworthy moments in the plain text.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/emitter.hpp"

namespace vorn {

struct SkillInvoked {
    std::string skill;
    bool operator==(const SkillInvoked&) const = default;
};
struct TitleInferred {
    std::string title;
    bool operator==(const TitleInferred&) const = default;
};
struct UrlDetected {
    std::string url;
    std::uint16_t port = 0;
    bool operator==(const UrlDetected&) const = default;
};
using PtyEvent = std::variant<SkillInvoked, TitleInferred, UrlDetected>;

// {"type": <variant name>, ...fields}.
Json pty_event_to_json(const PtyEvent& e);

// An unterminated sequence cannot make a carry grow past this.
inline constexpr std::size_t kAnalysisCarryCap = 4096;

// Removes escape sequences (CSI, OSC, two-byte escapes); an unfinished sequence at the end
// stays in `carry` and is examined again in front of the next bytes.
std::string strip_ansi(std::string& carry, std::string_view bytes);

// A program's whole answer as text for a title, message or description: escape sequences
// removed (an unfinished one at the end too), then every other control character (C0, DEL,
// C1) except line feed and tab; a carriage return before a line feed goes, any other becomes
// a line feed. Invalid UTF-8 is replaced.
std::string plain_program_text(std::string_view answer);

class EventDetector {
public:
    virtual ~EventDetector() = default;
    virtual std::vector<PtyEvent> detect(std::string_view text) = 0;
};

// Notices a slash command naming one of the agent's skills at the agent's prompt.
class SkillDetector final : public EventDetector {
public:
    explicit SkillDetector(std::set<std::string> skills);
    std::vector<PtyEvent> detect(std::string_view text) override;

    const std::string& carry() const { return carry_; }

private:
    std::string carry_;
    // Whether the prompt in front of the carried "/" was valid where it was seen.
    bool carry_prompt_ok_ = false;
    std::set<std::string, std::less<>> skills_;
};

}  // namespace vorn

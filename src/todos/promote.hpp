#pragma once
// The connection from TODO promotion to the forge clients, which live in another module:
// that module installs the issue creator at start-up. Until it does, promotion answers an
// error and never pretends an issue was made.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

struct CreatedIssueRef {
    std::string url;
    std::uint32_t number = 0;
};
struct NoForgeDetected {};

using IssueCreateOutcome = std::variant<CreatedIssueRef, NoForgeDetected, AppError>;

// Finds the workspace's forge and creates the issue there (the forge call itself belongs on
// the blocking pool). Holds no TODO lock while it runs.
using IssueCreator = std::function<Task<IssueCreateOutcome>(Runtime& runtime, std::string workspace, std::string title,
                                                            std::string body)>;

void set_issue_creator(IssueCreator creator);
// Empty while no forge module is connected.
IssueCreator issue_creator();

}  // namespace vorn

#pragma once
// The one check of values that reach a git or forge command line from outside the program:
// a caller's argument, a stored record, a forge's answer. A value that passes cannot be read
// as an option and cannot change what the command does beyond naming its object; callers
// still put it after "--end-of-options" or "--".
#include <string_view>

#include "error/app_error.hpp"

namespace vorn {

enum class GitValue {
    Branch,  // a branch name as "git check-ref-format --branch" accepts it ("HEAD" included)
    Remote,  // a remote's name: the branch rules
    Ref,     // a revision: a branch, tag or remote-tracking name, a hash, "HEAD~2", "@{u}"
    Commit,  // an abbreviated or full object name in hexadecimal
    Path,    // a file inside a repository: relative, no ".." step (on "/" or "\\"), no "C:"
};

// InvalidPath "Invalid {kind}: {value}" (the value quoted in a bounded length) when refused.
AppResult<Unit> check_git_value(GitValue kind, std::string_view value);
bool is_git_value(GitValue kind, std::string_view value);

}  // namespace vorn

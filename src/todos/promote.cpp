/*
 * Keeps one process-wide issue creator behind a mutex; readers get a copy, so the lock is released
 * before they call it.
 */
#include "todos/promote.hpp"

#include <mutex>

namespace vorn {

namespace {
std::mutex& creator_mutex() {
    static std::mutex m;
    return m;
}
IssueCreator& creator_slot() {
    static IssueCreator c;
    return c;
}
}  // namespace

void set_issue_creator(IssueCreator creator) {
    std::lock_guard lk(creator_mutex());
    creator_slot() = std::move(creator);
}

IssueCreator issue_creator() {
    std::lock_guard lk(creator_mutex());
    return creator_slot();
}

}  // namespace vorn

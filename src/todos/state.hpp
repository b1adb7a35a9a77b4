#pragma once
// The TODO caches shared by the TODO commands and their watchers.
#include <cstdint>
#include <memory>
#include <string>

#include "app/sharded_map.hpp"

namespace vorn {

struct TodosCacheEntry;
struct InlineScanEntry;

struct TodosState {
    ShardedMap<std::string, std::shared_ptr<const TodosCacheEntry>> todos_cache;
    ShardedMap<std::string, std::shared_ptr<const InlineScanEntry>> inline_cache;
    ShardedMap<std::string, std::uint64_t> watched_workspaces;
};

}  // namespace vorn

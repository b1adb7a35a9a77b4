/*
 * A key's hash picks its shard, and an operation on that key locks only that shard, so threads
 * using keys of different shards do not wait for each other. Lookups return copies, so no caller
 * holds a reference into a map after its lock is released. Callables passed in run with the lock
 * held and must not call back into the same ShardedMap: a key of the same shard would lock a
 * std::mutex its thread already owns.
 */
#pragma once
// A concurrent map split into shards, each behind its own mutex.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vorn {

template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
public:
    std::optional<V> get(const K& key) const {
        const auto& s = shard(key);
        std::lock_guard lk(s.m);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    void insert(const K& key, V value) {
        auto& s = shard(key);
        std::lock_guard lk(s.m);
        s.map.insert_or_assign(key, std::move(value));
    }
    bool contains(const K& key) const {
        const auto& s = shard(key);
        std::lock_guard lk(s.m);
        return s.map.count(key) != 0;
    }
    bool erase(const K& key) {
        auto& s = shard(key);
        std::lock_guard lk(s.m);
        return s.map.erase(key) != 0;
    }
    // Returns the value for key, creating it with make() under the shard lock when absent.
    template <class Make>
    V get_or_insert_with(const K& key, Make make) {
        auto& s = shard(key);
        std::lock_guard lk(s.m);
        auto it = s.map.find(key);
        if (it != s.map.end()) return it->second;
        // Callers racing on an absent key get one value: the first inserts under the lock, the
        // next finds it.
        return s.map.emplace(key, make()).first->second;
    }
    // Runs f(std::optional<V>&) under the shard lock; f may set or reset the value.
    template <class F>
    auto update(const K& key, F f) {
        auto& s = shard(key);
        std::lock_guard lk(s.m);
        // f works on a copy, so an exception from it leaves the entry as it was.
        std::optional<V> cur;
        auto it = s.map.find(key);
        if (it != s.map.end()) cur = it->second;
        // Kept until the map is written back, so f must return something other than void.
        auto result = f(cur);
        if (cur) {
            s.map.insert_or_assign(key, std::move(*cur));
        } else if (it != s.map.end()) {
            s.map.erase(it);
        }
        return result;
    }
    // Shards are locked one after another, so under concurrent writes the sum may match no single
    // moment.
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::lock_guard lk(s.m);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Shard {
        mutable std::mutex m;
        std::unordered_map<K, V> map;
    };
    Shard& shard(const K& key) { return shards_[std::hash<K>{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[std::hash<K>{}(key) % Shards]; }
    std::array<Shard, Shards> shards_;
};

}  // namespace vorn

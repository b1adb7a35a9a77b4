/*
 * Gives coroutines a mutex that owns its value and a read/write lock, both released by the
 * destructor of a guard. AsyncMutex leaves waiting to a channel, where a send takes the lock and a
 * receive frees it. AsyncRwLock keeps its own counters and queue under a short std::mutex, and a
 * release hands the lock directly to the next waiters before they are resumed.
 */
#pragma once
// Asynchronous locks: a task that waits for one yields its worker thread.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime.hpp"

namespace vorn {

// A mutex over a value, built on a channel of capacity 1: holding the lock is holding the slot.
template <class T>
class AsyncMutex {
public:
    // Holds a plain pointer, so the AsyncMutex must outlive its guards.
    class Guard {
    public:
        // Clears the source, so that only one guard frees the slot.
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { unlock(); }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        void unlock() {
            // The pointer is cleared first, which makes a second unlock or the later destructor do
            // nothing. After unlock the guard must not be dereferenced.
            if (m_) std::exchange(m_, nullptr)->slot_.try_receive([](boost::system::error_code) {});
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    explicit AsyncMutex(asio::any_io_executor ex, T value = T{}) : slot_(std::move(ex), 1), value_(std::move(value)) {}

    Task<Guard> lock() {
        // Completes at once while the slot is empty; otherwise the coroutine is suspended until a
        // guard empties it.
        co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Guard(this);
    }
    // The lock when it is free now; never waits.
    std::optional<Guard> try_lock() {
        if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
        return Guard(this);
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
    T value_;
};

// A read/write lock that guards no data. Waiters are served in order, so a waiting
// writer holds back readers that come after it.
class AsyncRwLock : public std::enable_shared_from_this<AsyncRwLock> {
public:
    class Guard {
    public:
        Guard(std::shared_ptr<AsyncRwLock> l, bool write) : l_(std::move(l)), write_(write) {}
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (l_) l_->release(write_);
        }

    private:
        // Keeps the lock alive while held. A moved-from guard has a null pointer here and so
        // releases nothing.
        std::shared_ptr<AsyncRwLock> l_;
        bool write_;
    };

    Task<Guard> read() {
        co_await acquire(false);
        // Needs the lock to be owned by a std::shared_ptr; otherwise shared_from_this throws.
        co_return Guard(shared_from_this(), false);
    }
    Task<Guard> write() {
        co_await acquire(true);
        co_return Guard(shared_from_this(), true);
    }

    // For tests and diagnostics.
    int readers() {
        std::lock_guard lk(m_);
        return readers_;
    }
    bool writer() {
        std::lock_guard lk(m_);
        return writer_;
    }

private:
    struct Waiter {
        bool write;
        asio::any_io_executor ex;
        asio::any_completion_handler<void()> handler;
    };

    Task<void> acquire(bool write) {
        auto init = [this, write](auto handler) {
            // Read before the handler is moved into the Waiter on the next line.
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            Waiter w{write, std::move(ex), std::move(handler)};
            std::unique_lock lk(m_);
            // The queue test keeps the order: without it, new readers could keep joining the
            // current ones and a queued writer might never get its turn.
            if (queue_.empty() && can_take(write)) {
                take(write);
                lk.unlock();
                grant(std::move(w));
                return;
            }
            queue_.push_back(std::move(w));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(init, asio::use_awaitable);
    }

    bool can_take(bool write) const { return write ? (!writer_ && readers_ == 0) : !writer_; }
    // Called with m_ held and after can_take, so the check and the change are one step.
    void take(bool write) {
        if (write) {
            writer_ = true;
        } else {
            ++readers_;
        }
    }
    static void grant(Waiter w) {
        // Posted and not called directly, so the waiter resumes on its own executor and never
        // inside the code that released the lock.
        asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    void release(bool write) {
        std::vector<Waiter> ready;
        {
            std::lock_guard lk(m_);
            if (write) {
                writer_ = false;
            } else {
                --readers_;
            }
            // Takes the lock on behalf of waiters from the front until one does not fit. If a
            // writer releases with reader, reader, writer, reader queued, the first two readers
            // go, readers_ becomes 2, and the writer stops the loop with the last reader still
            // behind it.
            while (!queue_.empty() && can_take(queue_.front().write)) {
                take(queue_.front().write);
                ready.push_back(std::move(queue_.front()));
                queue_.pop_front();
                if (writer_) break;
            }
        }
        // Resumed after m_ is dropped, with the state already counting them as holders, so no
        // newcomer can slip in between.
        for (auto& h : ready) grant(std::move(h));
    }

    std::mutex m_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

}  // namespace vorn

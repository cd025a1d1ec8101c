#pragma once
// The work an owner hands its worker thread, taken in order one item at a
// time, and the stop that joins a worker waiting for work and leaves a busy
// one to end on its own (posting nothing: worker_outlet.hpp), so a worker held
// in the kernel never holds up the stop.
//
// Shared by owner and worker; every member is thread-safe.

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

template <typename Item>
class worker_queue_t {
public:
    // Owner.
    void push(Item item)
    {
        bool was_empty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            was_empty = items_.empty();
            items_.push_back(std::move(item));
        }
        if (was_empty)
            ready_.notify_one();
    }

    // Worker: the next item, waiting for one; none once stopped. The worker
    // counts as busy from its start and between the calls.
    std::optional<Item> next()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        busy_ = false;
        ready_.wait(lock, [&] { return stopped_ || !items_.empty(); });
        if (stopped_)
            return std::nullopt;
        busy_ = true;
        std::optional<Item> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Owner: drops the items still queued, on the calling thread, ends the
    // worker's wait, and joins `worker` when it was waiting for an item (it
    // then only winds down) or leaves it to end on its own when busy, since it
    // may be waiting in the kernel.
    void stop(std::thread& worker)
    {
        bool idle;
        std::list<Item> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            idle = !busy_;
            dropped.swap(items_);
        }
        ready_.notify_one();
        if (idle)
            worker.join();
        else
            worker.detach();
    }

    bool stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool stopped_ = false;
    bool busy_ = true;
    std::list<Item> items_;
};

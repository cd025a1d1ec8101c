#include "runtime/log/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.hpp"
#include "runtime/threads/lwp.hpp"
#include "runtime/detail/log_registry.hpp"

using namespace runtime::logging;
using runtime::lstr_t;

namespace {

// A target that holds the logging thread inside the record "gate" until
// opened, and records the texts it was given.
class gated_target_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear();
        add_callback("", [this](unsigned, const lstr_t&, const lstr_t&, const lstr_t& text, const lstr_t& thread,
                                const runtime::localtime_t&, unsigned, unsigned) {
            if (text.view() == "gate") {
                in_gate = true;
                gate.wait();
            }
            runtime::syncers::mutex::guard_t guard(lock);
            texts.push_back(text.to_string());
            record_threads.push_back(thread.to_string());
            delivering_threads.push_back(runtime::runnable_t::current_name());
        });
    }
    void TearDown() override
    {
        stop();
        clear();
    }

    static void log(const char* text) { message(is_logged(SS_RUNTIME, LL_ERROR), "%s", text); }

    size_t queued()
    {
        auto queue = data::loggers->queue;
        runtime::syncers::mutex::guard_t guard(queue->mutex);
        return queue->records.size();
    }
    void wait_for_gate()
    {
        while (!in_gate)
            std::this_thread::yield();
    }

    runtime::syncers::semaphore gate{0};
    std::atomic<bool> in_gate{false};
    runtime::syncers::mutex lock{false};
    std::vector<std::string> texts, record_threads, delivering_threads;
};

}  // namespace

TEST_F(gated_target_test, QueueSizeAndSecondStart)
{
    for (int limit : {0, -5, 7}) {
        start(limit);
        EXPECT_EQ(data::loggers->queue->limit, limit == 7 ? 7 : 100);
        try {
            start(3);
            ADD_FAILURE() << "second start";
        } catch (const exceptions_namespace::logger_create_exception::shell& e) {
            EXPECT_STREQ(e.what(), "asynchronous logging is started already");
        }
        EXPECT_EQ(stop(), 0u);
        EXPECT_EQ(data::loggers->queue, nullptr);
    }
    EXPECT_EQ(stop(), 0u);
}

TEST_F(gated_target_test, RecordsAreDeliveredByTheLoggingThread)
{
    start(10);
    log("one");
    log("two");
    stop();
    ASSERT_EQ(texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(record_threads[0], "noname");
    EXPECT_EQ(delivering_threads[0].rfind("log:", 0), 0u) << delivering_threads[0];
    log("three");  // synchronous again
    EXPECT_EQ(delivering_threads.back(), "noname");
}

TEST_F(gated_target_test, FullQueueMakesTheProducerWait)
{
    start(1);
    log("gate");
    wait_for_gate();
    log("queued");  // takes the only slot
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        log("waiting");
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned) << "the producer must wait for a slot";
    EXPECT_EQ(queued(), 1u);
    gate.post();
    producer.join();
    EXPECT_TRUE(returned);
    stop();
    EXPECT_EQ(texts, (std::vector<std::string>{"gate", "queued", "waiting"}));
}

TEST_F(gated_target_test, StopCountsAndDeliversQueuedRecords)
{
    start(20);
    log("gate");
    wait_for_gate();
    const char* seven[] = {"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    for (const char* text : seven)
        log(text);
    unsigned result = 99;
    std::thread stopper([&] { result = stop(); });
    while (queued() < 8)  // the seven and the stop marker
        std::this_thread::yield();
    gate.post();
    stopper.join();
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(texts, (std::vector<std::string>{"gate", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}));
    EXPECT_TRUE(data::loggers->async_stopped);
}

TEST_F(gated_target_test, TargetFailureRecordsNeverWaitForASlot)
{
    start(1);
    log("gate");
    wait_for_gate();
    log("queued");
    post_record("failure note", runtime::localtime_t());  // the queue is full
    EXPECT_EQ(queued(), 2u);
    gate.post();
    stop();
    EXPECT_EQ(texts, (std::vector<std::string>{"gate", "queued", "failure note"}));
}

TEST_F(gated_target_test, ManyProducers)
{
    start(4);
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                message(is_logged(SS_RUNTIME, LL_ERROR), "p%d r%d", t, i);
        });
    for (auto& p : producers)
        p.join();
    stop();
    EXPECT_EQ(texts.size(), 400u);
}

// Its own executable, so that the grammars are compiled here for the first
// time, by threads that arrive together.

#include "frame/values/log_target_value.hpp"
#include "frame/values/message_values.hpp"
#include "frame/values/pair_values.hpp"
#include "frame/values/size_time_values.hpp"

#include "value_test_support.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TypedValues, ConcurrentFirstUse)
{
    std::atomic<int> waiting{8};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            --waiting;
            while (waiting.load() > 0) {
            }
            const bool ok = cf_parse_size("1gb 2mb 3kb 4") == 1075842052 && cf_parse_time("1h30m") == 5400000 &&
                parsed<zv::StringPair>({"{'a', \"b\"}"}).second() == "b" &&
                parsed<zv::ConnectionMatch>({"{*, *, 80}"}).port() == 80 &&
                parsed<zv::IPSocket>({"[::1]:80"}).address() == "::1" &&
                parsed<zv::AnySocket>({"/run/s"}).local() == "/run/s" &&
                parsed<zv::DigestValue>({"md5(x)"}).value() == "x" &&
                parsed<zv::CipherValue>({"none"}).type() == zv::CipherValue::CIPHER_NONE &&
                parsed<zv::Log>({"stderr:showtimestamp"}).show_timestamp();
            good += ok;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 8);
}

}  // namespace

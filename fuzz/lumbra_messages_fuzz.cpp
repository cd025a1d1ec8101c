// Messages of the scanning service as the agent's connection receives them:
// the input is a run of messages, each a 2-byte length (low byte first) and
// that many bytes. The connection holds two scans (one named by the service,
// one pending), a threat operation and a threats subscription; callbacks start
// and interrupt further scans as the client does. Whatever arrives, the
// connection fails at most once and calls nothing afterwards, and a task's
// completion runs at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "agent/scan/lumbra_connection.hpp"

namespace {

struct fuzz_connection_t : qe_lumbra_connection_t {
    using qe_lumbra_connection_t::qe_lumbra_connection_t;
    using qe_lumbra_connection_t::on_message;
};

struct delegate_t : qe_lumbra_connection_t::delegate_t {
    void on_lumbra_connection_error(std::exception_ptr) override
    {
        if (++failures > 1)
            std::abort();
    }
    void on_threats_notification(std::int64_t) override { check(); }
    void on_scan_info(const lm::ScanInfo& info) override
    {
        check();
        if (info.task_id() % 3 == 0 && connection)
            connection->start_scan(lm::ScanRequest(), nullptr, nullptr, nullptr);
    }
    void check() const
    {
        if (failures)
            std::abort();
    }
    int failures = 0;
    qe_lumbra_connection_t* connection = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    delegate_t delegate;
    auto connection = std::make_shared<fuzz_connection_t>(&delegate);
    delegate.connection = connection.get();
    std::map<int, int> done;
    auto scan = [&](int n) {
        return connection->start_scan(
            lm::ScanRequest(), [&](const lm::ScanProgress&) { delegate.check(); },
            [&, n](const lm::ScanInfoReport&) {
                delegate.check();
                if (n == 1)
                    connection->interrupt_scan(nullptr);
            },
            [&, n](std::exception_ptr) {
                delegate.check();
                if (++done[n] > 1)
                    std::abort();
            });
    };
    auto first = scan(1);   // serial 1
    auto second = scan(2);  // serial 2
    connection->interrupt_scan(second);
    connection->request_threat_op(7, zv::THREAT_OP_DELETE, [&](std::exception_ptr, zv::ThreatOp) { delegate.check(); });
    connection->subscribe_to_threats([&](const std::string&, long long) { delegate.check(); });

    while (size >= 2) {
        const std::size_t length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
        google::protobuf::io::ArrayInputStream input(data + 2, static_cast<int>(length));
        connection->on_message(input);
        connection->interrupt_scan(first);
        data += 2 + length;
        size -= 2 + length;
    }
    return 0;
}

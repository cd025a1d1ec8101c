// Batching of the transformation layer as a property: random groups of
// random request sizes, handshake groups, groups that add a (pass-through)
// filter and batch completions in random order over random block sizes.
// Bytes out equal bytes in, in order; every callback runs exactly once, with
// true, and only once the batch with its request's last byte is written; a
// group that ends its batch (handshake or filter marker) ends it exactly at
// its last byte, and only handshake groups give handshake batches.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/tests/fake_lower_layer.hpp"

namespace {

class pass_filter_t : public network::outcoming_filter {
public:
    network::request_queue transform(network::request_queue& in) override { return std::move(in); }
    network::request_queue flush() override { return {}; }
    const char* name() const override { return "pass"; }
};

struct reader_t {
    const uint8_t* at;
    const uint8_t* end;
    bool more() const { return at < end; }
    uint8_t next() { return at < end ? *at++ : 0; }
};

struct request_t {
    size_t end;   // offset after its last byte
    size_t size;
    int fired = 0;
    bool sent = true;
};

struct group_t {
    size_t begin, end;
    bool handshake, marker;
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint32_t blocks[] = {0, 1, 7, 64, 100, 1000, 4096, 8192};
    reader_t in{data, data + size};
    boost::asio::io_context io;
    network::layer_settings_t settings(1024);
    settings.block_size = blocks[in.next() % 8];
    auto lower = std::make_shared<fake_lower_t>(io);
    auto layer = network::transformation_layer::create(
        io.get_executor(), settings, [lower](boost::asio::executor&&, const network::layer_settings_t&) {
            return lower;
        });

    std::vector<request_t> requests;
    std::vector<group_t> groups;
    std::string sent;
    size_t written = 0, completed = 0;
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    auto complete = [&] {
        if (!lower->complete_next())
            return false;
        written += lower->batches[completed++].bytes.size();
        settle();
        for (const auto& r : requests) {
            const bool must = r.end < written || (r.size != 0 && r.end <= written);
            check(r.fired <= 1 && (r.fired == 0 || r.end <= written) && (!must || r.fired == 1));
        }
        return true;
    };

    while (in.more()) {
        const uint8_t op = in.next();
        if (op % 4 == 2) {
            complete();
            continue;
        }
        network::request_queue q;
        group_t g{sent.size(), 0, op % 4 == 1 && (op & 0x80), op % 4 == 3};
        for (int k = (op >> 2) % 4; k > 0; --k) {
            // At most 64 blocks per request, so that small blocks stay quick.
            const size_t most = 64 * std::max<size_t>(settings.block_size, 1);
            const size_t n = std::min(size_t(in.next()) * (1 + (op >> 4 & 7) * 20), most);
            const size_t index = requests.size();
            std::string bytes(n, '\0');
            for (size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<char>(index * 31 + i);
            sent += bytes;
            requests.push_back({sent.size(), n});
            q.append(network::impl::make_request_from_string(std::move(bytes), [&requests, index](bool ok) {
                ++requests[index].fired;
                requests[index].sent = requests[index].sent && ok;
            }));
        }
        g.end = sent.size();
        groups.push_back(g);
        if (g.marker)
            layer->async_send_add_filter(std::move(q), std::make_shared<pass_filter_t>());
        else if (g.handshake)
            layer->async_send_and_handshake(std::move(q));
        else
            layer->async_send(std::move(q));
    }
    while (complete()) {
    }

    std::string out;
    std::set<size_t> handshake_ends;
    std::map<size_t, bool> batch_ends;  // end offset -> handshake
    for (const auto& b : lower->batches) {
        out += b.bytes;
        batch_ends[out.size()] = batch_ends[out.size()] || b.handshake;
    }
    check(out == sent);
    for (const auto& r : requests)
        check(r.fired == 1 && r.sent);
    for (const auto& g : groups) {
        if (g.handshake)
            handshake_ends.insert(g.end);
        if ((g.handshake || g.marker) && g.end > g.begin) {
            auto found = batch_ends.find(g.end);
            check(found != batch_ends.end() && (!g.handshake || found->second));
        }
    }
    for (const auto& [end, handshake] : batch_ends)
        check(!handshake || handshake_ends.count(end));
    return 0;
}

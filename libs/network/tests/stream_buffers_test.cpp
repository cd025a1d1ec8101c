// Stream buffers: the blocks every kind yields and again after seek_start,
// the notifications, the flush marker, previews, errors, statistics, and the
// lazy encrypting wrapper (with a counting engine and with a real one).
#include "network/stream/buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "network/queue/requests.hpp"
#include "network/stream/buffer_debug.hpp"
#include "network/stream/input.hpp"
#include "network/stream/transform_wrapper.hpp"
#include "network/tls/context.hpp"
#include "network/tls/exceptions.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/errors/errno_text.hpp"
#include "temp_dir.hpp"
#include "tls_fixture.hpp"

using namespace network::stream;
using network::request_queue;

namespace {

request_queue queue_of(std::initializer_list<std::string> parts, std::vector<int>* reports = nullptr)
{
    request_queue q;
    int index = 0;
    for (const auto& part : parts) {
        network::queue::callback_t cb;
        if (reports)
            cb = [reports, index](bool sent) { reports->push_back(sent ? index : -1 - index); };
        q.append(network::impl::make_request_from_cloned_data(part.data(), part.size(), std::move(cb)));
        ++index;
    }
    return q;
}

// The lengths of the blocks up to the end mark (at most 100), and their
// bytes; taken with next(), or with next_view() when `by_view`.
std::vector<size_t> drain(const shared_data& buffer, std::string* bytes = nullptr, bool by_view = false)
{
    std::vector<size_t> lengths;
    for (int i = 0; i < 100; ++i) {
        sh_block block;
        std::shared_ptr<void> owner;
        const runtime::lstr_t view = by_view ? buffer->next_view(owner) : (block = buffer->next())->view;
        if (by_view ? view.empty() : block->is_end())
            break;
        lengths.push_back(view.len);
        if (bytes)
            bytes->append(view.ptr, view.len);
    }
    return lengths;
}

// A datagram buffer over a string.
class text_ip_buffer final : public network::ip::detail::buffer_base {
public:
    explicit text_ip_buffer(std::string text) : text_(std::move(text)) {}
    void resize(size_t n) override { text_.resize(n); }
    size_t size() const override { return text_.size(); }
    const char* data() const override { return text_.data(); }

private:
    std::string text_;
};

std::string file_of(const temp_dir_t& dir, const std::string& name, size_t size)
{
    std::string content;
    for (size_t i = 0; i < size; ++i)
        content += static_cast<char>('A' + i % 23);
    put_file(dir / name, content);
    return content;
}

}  // namespace

// Every kind of bytes: its blocks, the end mark on every later call, and the
// same again after seek_start, also taken as views.
TEST(StreamBuffers, BlocksAndRewind)
{
    temp_dir_t dir;
    const std::string big = file_of(dir, "big", 20000);
    file_of(dir, "empty", 0);
    struct row_t {
        const char* what;
        shared_data buffer;
        std::vector<size_t> blocks;
        std::string bytes;
    } rows[] = {
        {"string", std::make_shared<string_buffer>(runtime::lstr_t("hello")), {5}, "hello"},
        {"moved string", std::make_shared<string_buffer>(std::string("abc")), {3}, "abc"},
        {"empty string", std::make_shared<string_buffer>(std::string()), {}, ""},
        {"data block", std::make_shared<data_block_buffer>(std::make_shared<basic_block>("xyz", 3)), {3}, "xyz"},
        {"requests", make_request_buffer(queue_of({"abc", "", "defgh", "ij", ""}), nullptr), {3, 5, 2},
         "abcdefghij"},
        {"empty requests", make_request_buffer(queue_of({"", ""}), nullptr), {}, ""},
        {"datagram", std::make_shared<shbuffer_buffer>(network::ip::sh_buffer(std::make_shared<text_ip_buffer>("dgram"))),
         {5},
         "dgram"},
        {"file", std::make_shared<file_buffer>(dir / "big"), {8192, 8192, 3616}, big},
        {"empty file", std::make_shared<file_buffer>(dir / "empty"), {}, ""},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (int pass = 0; pass < 3; ++pass) {
            std::string bytes;
            EXPECT_EQ(drain(row.buffer, &bytes, pass == 2), row.blocks);
            EXPECT_EQ(bytes, row.bytes);
            EXPECT_TRUE(row.buffer->next()->is_end());
            EXPECT_EQ(row.buffer->size(), row.bytes.size());
            EXPECT_FALSE(row.buffer->is_signal());
            row.buffer->seek_start();
        }
    }
}

// Requests are marked as sent as their blocks are taken, empty ones too; a
// block keeps its buffer (and the queue) alive.
TEST(StreamBuffers, RequestsMarkedSentAndKeptByBlocks)
{
    std::vector<int> reports;
    shared_data buffer = make_request_buffer(queue_of({"ab", "", "cd", "ef"}, &reports), nullptr);
    sh_block first = buffer->next();
    buffer->next();
    std::weak_ptr<data_buffer> alive = buffer;
    buffer.reset();
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(std::string(first->view.ptr, first->view.len), "ab");
    EXPECT_TRUE(reports.empty());
    first.reset();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(reports, (std::vector<int>{0, 1, 2, -4}));  // "ef" was never taken

    // The owner of a view keeps the buffer just as a block does.
    reports.clear();
    buffer = make_request_buffer(queue_of({"", "gh", "ij"}, &reports), nullptr);
    std::shared_ptr<void> owner;
    const runtime::lstr_t view = buffer->next_view(owner);
    alive = buffer;
    buffer.reset();
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(std::string(view.ptr, view.len), "gh");
    owner.reset();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(reports, (std::vector<int>{0, 1, -3}));
}

// The completion of a request buffer runs once the socket asks for a block
// after the last; not again until seek_start.
TEST(StreamBuffers, RequestBufferCallback)
{
    int fired = 0;
    auto count = [&] { ++fired; };
    shared_data plain = make_request_buffer(queue_of({"a"}), std::function<void()>());
    EXPECT_EQ(dynamic_cast<signal_buffer_base*>(plain.get()), nullptr);
    EXPECT_NE(dynamic_cast<request_buffer*>(plain.get()), nullptr);

    shared_data empty = make_request_buffer(queue_of({}), count);
    EXPECT_FALSE(empty->is_signal());
    EXPECT_TRUE(empty->next()->is_end());
    EXPECT_EQ(fired, 1);

    fired = 0;
    shared_data two = make_request_buffer(queue_of({"ab", "cde"}), count);
    EXPECT_EQ(two->size(), 5u);
    EXPECT_EQ(two->next()->view.len, 2u);
    EXPECT_EQ(two->next()->view.len, 3u);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(two->next()->is_end());
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(two->next()->is_end());
    EXPECT_EQ(fired, 1);
    two->seek_start();
    EXPECT_EQ(drain(two), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(fired, 2);
    two->seek_start();
    EXPECT_EQ(drain(two, nullptr, true), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(fired, 3);
}

TEST(StreamBuffers, SignalsAndFlushMarker)
{
    int fired = 0;
    {
        auto dropped = std::make_shared<signal_buffer>([&] { ++fired; });
        EXPECT_TRUE(dropped->is_signal());
        EXPECT_EQ(dropped->size(), 0u);
    }
    EXPECT_EQ(fired, 0);
    auto signal = std::make_shared<signal_buffer>([&] { ++fired; });
    EXPECT_TRUE(signal->next()->is_end());
    EXPECT_TRUE(signal->next()->is_end());
    EXPECT_EQ(fired, 1);
    signal->seek_start();
    signal->next();
    EXPECT_EQ(fired, 2);

    for (bool read : {false, true}) {
        auto event = std::make_shared<runtime::syncers::event>();
        auto marker = std::make_shared<signal_event_on_destroy_buffer>(event);
        EXPECT_TRUE(marker->is_signal());
        if (read) {
            EXPECT_TRUE(marker->next()->is_end());
        }
        EXPECT_FALSE(event->try_wait());
        marker.reset();
        EXPECT_TRUE(event->try_wait()) << read;
    }
}

TEST(StreamBuffers, Preview)
{
    temp_dir_t dir;
    file_of(dir, "f", 10);
    struct row_t {
        shared_data buffer;
        size_t limit;
        std::string before, after;
    } rows[] = {
        {std::make_shared<string_buffer>(runtime::lstr_t("abc")), 5, "old", "abc"},
        {std::make_shared<string_buffer>(runtime::lstr_t("abcdef")), 0, "", "abcdef"},
        {std::make_shared<string_buffer>(runtime::lstr_t("abcdef")), 4, "", "abcd"},
        {make_request_buffer(queue_of({"ab", "", "cde"}), nullptr), 4, "old", "abcd"},
        {make_request_buffer(queue_of({"ab", "", "cde"}), nullptr), 0, "", "abcde"},
        {std::make_shared<file_buffer>(dir / "f"), 3, "see ", "see file://" + (dir / "f")},
        {std::make_shared<signal_buffer>(nullptr), 3, "kept", "kept"},
    };
    for (auto& row : rows) {
        std::string out = row.before;
        row.buffer->preview(out, row.limit);
        EXPECT_EQ(out, row.after);
    }
}

TEST(StreamBuffers, Errors)
{
    temp_dir_t dir;
    try {
        file_buffer missing(dir / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::open_io_error_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "unable to open file \"" + (dir / "missing") + "\" because of " +
                                             runtime::errno_text(ENOENT));
    }

    file_of(dir, "shrinks", 9000);
    auto shrinking = std::make_shared<file_buffer>(dir / "shrinks");
    EXPECT_EQ(truncate((dir / "shrinks").c_str(), 100), 0);
    try {
        shrinking->next();
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::read_io_error_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "failed to read file \"" + (dir / "shrinks") +
                                             "\" because of mismatch between requested size and data read");
    }

    file_of(dir, "f", 10);
    auto file = std::make_shared<file_buffer>(dir / "f");
    const sh_block block = file->next();
    auto* datagram = dynamic_cast<network::ip::detail::buffer_base*>(block.get());
    ASSERT_NE(datagram, nullptr);
    try {
        datagram->data();
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "network::stream::file_buffer::buffer invalid method called");
    }

    // A buffer must be owned by a shared pointer before its blocks are taken.
    request_buffer unowned(queue_of({"x"}));
    EXPECT_THROW(unowned.next(), std::bad_weak_ptr);
}

// Counted while monitoring is on at construction; the counts balance.
TEST(StreamBuffers, Statistics)
{
    using group = network::stream::stat::output::string_buffer;
    auto unmonitored = std::make_shared<string_buffer>(runtime::lstr_t("before"));
    const uint64_t ctors = group::ctors, dtors = group::dtors, size = group::size;
    runtime::monitoring::set_measuring(true);
    {
        auto counted = std::make_shared<string_buffer>(runtime::lstr_t("12345"));
        EXPECT_EQ(group::ctors, ctors + 1);
        EXPECT_EQ(group::size, size + sizeof(string_buffer) + 5);
        unmonitored.reset();
        EXPECT_EQ(group::dtors, dtors);
    }
    runtime::monitoring::set_measuring(false);
    EXPECT_EQ(group::dtors, dtors + 1);
    EXPECT_EQ(group::size, size);
}

TEST(StreamBuffers, ObjectSizesAndTotals)
{
    std::vector<std::string> names;
    report_object_sizes([&](const char* name, size_t size) {
        names.push_back(name);
        EXPECT_GT(size, 0u) << name;
        if (std::string(name) == "stream: input") {
            EXPECT_EQ(size, input::header_size());
        }
    });
    EXPECT_EQ(names, (std::vector<std::string>{"stream: flush", "stream: input", "stream: output string",
                                               "stream: output request", "stream: output request_cb",
                                               "stream: output sh_buffer", "stream: output file",
                                               "stream: output file::buf", "stream: output signal",
                                               "stream: output ssl"}));
    const std::list<shared_data> list{std::make_shared<string_buffer>(runtime::lstr_t("abc")),
                                      std::make_shared<signal_buffer>(nullptr),
                                      make_request_buffer(queue_of({"de", "f"}), nullptr)};
    EXPECT_EQ(buffers_size(list), 6u);
}

namespace {

// An engine whose encryption upper-cases each request into two halves.
class counting_engine final : public network::tls::engine {
public:
    std::string used_cipher() const override { return "counting"; }
    SSL* ssl() const override { return nullptr; }
    void handshake() override {}
    void shutdown() override {}
    void encrypt(request_queue& in, request_queue& out) override
    {
        ++calls;
        if (fail)
            exceptions_namespace::SSL_exception::raise("refused");
        std::string text;
        in.copy_to(text);
        in = request_queue();
        for (auto& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const size_t half = text.size() / 2;
        out.append(network::impl::make_request_from_string(text.substr(0, half)));
        out.append(network::impl::make_request_from_string(text.substr(half)));
    }
    void decrypt(request_queue&, request_queue&, request_queue&) override {}
    void pending_send(request_queue&, pending_reason_t) override {}
    bool handshake_done() const override { return true; }
    bool handshake_fail() const override { return false; }
    bool certificate_invalid() const override { return false; }

    int calls = 0;
    bool fail = false;
};

}  // namespace

// Each source block is encrypted once, and only when every block of the
// previous result has been taken.
TEST(StreamBuffers, EncryptingWrapperIsLazy)
{
    auto engine = std::make_shared<counting_engine>();
    auto wrapper = std::make_shared<ssl_wrapper_t>(engine, make_request_buffer(queue_of({"abcd", "efgh"}), nullptr));
    EXPECT_EQ(engine->calls, 0);
    EXPECT_EQ(wrapper->size(), 8u);
    EXPECT_FALSE(wrapper->is_signal());
    std::vector<std::string> blocks;
    std::vector<int> calls_seen;
    for (;;) {
        const sh_block block = wrapper->next();
        if (block->is_end())
            break;
        blocks.emplace_back(block->view.ptr, block->view.len);
        calls_seen.push_back(engine->calls);
    }
    EXPECT_EQ(blocks, (std::vector<std::string>{"AB", "CD", "EF", "GH"}));
    EXPECT_EQ(calls_seen, (std::vector<int>{1, 1, 2, 2}));
    EXPECT_TRUE(wrapper->next()->is_end());
    EXPECT_EQ(engine->calls, 2);
    // Taken as views: the same records, as lazily.
    auto viewed = std::make_shared<ssl_wrapper_t>(engine, make_request_buffer(queue_of({"ijkl", "mn"}), nullptr));
    blocks.clear();
    calls_seen.clear();
    std::shared_ptr<void> owner;
    for (runtime::lstr_t view = viewed->next_view(owner); view.len; view = viewed->next_view(owner)) {
        blocks.emplace_back(view.ptr, view.len);
        calls_seen.push_back(engine->calls);
    }
    EXPECT_EQ(blocks, (std::vector<std::string>{"IJ", "KL", "M", "N"}));
    EXPECT_EQ(calls_seen, (std::vector<int>{3, 3, 4, 4}));
    EXPECT_EQ(wrapper->size(), 8u);
    std::string preview;
    wrapper->preview(preview, 0);
    EXPECT_EQ(preview, "abcdefgh");

    // The signal of a wrapped notification still fires; failures pass out.
    int fired = 0;
    auto signal = std::make_shared<ssl_wrapper_t>(engine, std::make_shared<signal_buffer>([&] { ++fired; }));
    EXPECT_TRUE(signal->is_signal());
    EXPECT_TRUE(signal->next()->is_end());
    EXPECT_EQ(fired, 1);
    engine->fail = true;
    auto failing = std::make_shared<ssl_wrapper_t>(engine, std::make_shared<string_buffer>(runtime::lstr_t("x")));
    EXPECT_THROW(failing->next(), exceptions_namespace::SSL_exception::shell);
}

// Over a real engine: the peer decrypts the blocks back to the source.
TEST(StreamBuffers, EncryptingWrapperOverTls)
{
    auto& m = tls_test::materials();
    ASSERT_TRUE(m.ok()) << m.log();
    network::tls::certificate_list_t cas{tls_test::materials_t::cert(m.path("ca.pem"))};
    auto client_ctx = network::tls::make_plain_client_context(0, "");
    auto server_ctx = std::make_shared<network::tls::impl::server::context>(
        m.path("agent.pem").c_str(), m.path("agent.key").c_str(), "", "", "");
    auto client = client_ctx->create(), server = server_ctx->create();
    request_queue to_server, to_client, plain;
    client->handshake();
    client->pending_send(to_server, network::tls::engine::Handshake);
    for (int i = 0; i < 6 && !(client->handshake_done() && server->handshake_done()); ++i) {
        server->decrypt(to_server, plain, to_client);
        client->decrypt(to_client, plain, to_server);
    }
    ASSERT_TRUE(client->handshake_done() && server->handshake_done());

    temp_dir_t dir;
    const std::string content = file_of(dir, "f", 20000);
    auto wrapper = std::make_shared<ssl_wrapper_t>(client, std::make_shared<file_buffer>(dir / "f"));
    std::string records;
    drain(wrapper, &records);
    request_queue in = network::impl::make_request_from_cloned_data(records.data(), records.size()), back;
    server->decrypt(in, plain, back);
    std::string got;
    plain.copy_to(got);
    EXPECT_EQ(got, content);
}

// Debug lines: the accounted size in a field of nine, the class name; the
// wrapper marks its blocks with a capital B.
TEST(StreamBuffers, DebugLines)
{
    buffer_debug = true;
    log_capture capture("Buffer/Debug:ERROR");
    {
        auto buffer = std::make_shared<string_buffer>(runtime::lstr_t("hello"));
        buffer->next();
        buffer->seek_start();
        auto engine = std::make_shared<counting_engine>();
        auto wrapper = std::make_shared<ssl_wrapper_t>(engine, buffer);
        wrapper->next();
    }
    buffer_debug = false;
    const auto texts = capture.texts();
    const std::string size = std::to_string(sizeof(string_buffer) + 5);
    const std::string field = std::string(9 - size.size(), ' ') + size;
    for (const std::string& part :
         {": ctor lstr_t& " + field + "b network::stream::string_buffer", std::string(": next         5b network::stream::string_buffer"),
          std::string(": seek start network::stream::string_buffer"),
          std::string(": next         2B network::stream::transform_wrapper_t<network::stream::wrap_traits_ssl_t>"),
          ": dtor() " + field + "b network::stream::string_buffer"})
        EXPECT_TRUE(tls_test::has_text(texts, part)) << part;
    EXPECT_TRUE(std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Buffer 0x", 0) == 0; }));
}

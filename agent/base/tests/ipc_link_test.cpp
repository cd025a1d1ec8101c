#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <google/protobuf/wrappers.pb.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "agent/base/ipc/detail/basic_ipc_link_impl.hpp"
#include "frame/app/error_category.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"

namespace {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

// A socket that counts the reads started on it.
class counting_socket : public local_socket {
public:
    using local_socket::local_socket;
    template <typename Buffers, typename Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler)
    {
        ++reads;
        return local_socket::async_read_some(buffers, std::forward<Handler>(handler));
    }
    int reads = 0;
};

// A link that records what the base reports.
template <typename Link>
class recording_link_over : public Link, public std::enable_shared_from_this<recording_link_over<Link>> {
public:
    using Link::Link;

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        if (before_body)
            before_body();
        std::string body;
        const void* data;
        int size;
        while (input.Next(&data, &size))
            body.append(static_cast<const char*>(data), size);
        if (check_body) {
            checked.push_back(check_body(body));
        } else {
            bodies.push_back(std::move(body));
        }
        holding = hold_after_each;
        if (after_message)
            after_message();
    }
    void on_error(const boost::system::error_code& error) override { errors.push_back(error); }
    std::shared_ptr<Link> shared_self() override { return this->shared_from_this(); }
    void on_send_started() override { started_sizes.push_back(this->in_flight_size()); }
    void on_send_completed() override { ++completed; }
    void on_send_drained() override { ++drained; }
    bool may_grow(std::uint64_t more) override
    {
        if (held + more > room)
            return false;
        held += more;
        return true;
    }
    void on_shrunk(std::uint64_t less) override { held -= less; }
    bool reading_held() const override { return holding; }

    // What the buffers hold by may_grow and on_shrunk, and how much may_grow allows.
    std::uint64_t held = 0;
    std::uint64_t room = ~std::uint64_t{0};
    // Reading is held after every message until the test lets go.
    bool hold_after_each = false;
    bool holding = false;

    // Large bodies are checked in place rather than kept.
    std::function<bool(const std::string&)> check_body;
    std::function<void()> before_body;
    std::function<void()> after_message;
    std::vector<std::string> bodies;
    std::vector<bool> checked;
    std::vector<boost::system::error_code> errors;
    std::vector<std::uint64_t> started_sizes;
    int completed = 0;
    int drained = 0;
};

using recording_link = recording_link_over<cf_ipc_link_t>;
using counting_link = recording_link_over<cf_basic_ipc_link_t<counting_socket>>;

// A message whose whole encoding is `size` bytes (size >= 6): field 1
// (one tag byte), a 4-byte length and the value.
google::protobuf::BytesValue message_of_size(std::size_t size, char fill = 'x')
{
    google::protobuf::BytesValue m;
    m.set_value(std::string(size - 5, fill));
    EXPECT_EQ(m.ByteSizeLong(), size);
    return m;
}

google::protobuf::BytesValue small_message(const std::string& value)
{
    google::protobuf::BytesValue m;
    m.set_value(value);
    return m;
}

std::string frame_of(const std::string& body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    return frame + body;
}

std::string frame_of(const google::protobuf::Message& m) { return frame_of(m.SerializeAsString()); }

class IpcLinkTest : public ::testing::Test {
protected:
    // The link on one end of a socket pair, reading; the test holds the other
    // end as a plain descriptor.
    template <typename Link = recording_link>
    std::shared_ptr<Link> make_link(std::uint64_t pending_limit = cf_ipc_link_t::default_pending_limit)
    {
        auto link = std::make_shared<Link>(pending_limit);
        auto mine = std::make_shared<typename Link::socket_type>(io);
        local_socket theirs(io);
        asio::local::connect_pair(*mine, theirs);
        peer_fd = theirs.release();
        link->attach(mine);
        link->async_read_header();
        return link;
    }

    // Ends one case of a table: the link and the peer's end close.
    template <typename Link>
    void close_both(Link& link)
    {
        link.close();
        run();
        ::close(peer_fd);
        peer_fd = -1;
    }

    void TearDown() override
    {
        if (peer_fd >= 0)
            ::close(peer_fd);
    }

    void peer_write(const std::string& bytes)
    {
        ASSERT_EQ(::write(peer_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string peer_read(std::size_t size)
    {
        std::string out(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const auto n = ::read(peer_fd, out.data() + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
        return out;
    }

    void run()
    {
        io.restart();
        io.poll();
    }

    asio::io_context io;
    int peer_fd = -1;
};

TEST(IpcLinkBuffer, GrowsByHalfAgainAndNeverShrinks)
{
    struct step_t {
        std::uint64_t size;
        bool discard;
        std::uint64_t capacity;
    };
    const step_t steps[] = {
        {4, true, 4}, {5, false, 6}, {100, false, 100}, {4, false, 100}, {0, false, 100}, {150, true, 150},
    };
    cf_ipc_link_t::buffer_t buffer;
    for (const auto& step : steps) {
        buffer.resize(step.size, step.discard);
        EXPECT_EQ(buffer.capacity(), step.capacity) << "resize to " << step.size;
        EXPECT_EQ(buffer.size(), step.size);
    }
}

TEST(IpcLinkBuffer, KeepsContentsUnlessDiscarded)
{
    cf_ipc_link_t::buffer_t buffer;
    buffer.resize(4, true);
    std::memcpy(buffer.data(), "abcd", 4);
    buffer.resize(5, false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 4), "abcd");
    buffer.resize(2, false);
    buffer.resize(3, false);  // within capacity: the array stays as it is
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 3), "abc");
    buffer.release();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST_F(IpcLinkTest, LargestBodyPassesBothWays)
{
    constexpr std::size_t largest = cf_ipc_link_t::max_message_size;
    auto left = std::make_shared<recording_link>();
    auto right = std::make_shared<recording_link>();
    auto left_socket = std::make_shared<local_socket>(io);
    auto right_socket = std::make_shared<local_socket>(io);
    asio::local::connect_pair(*left_socket, *right_socket);
    left->attach(left_socket);
    right->attach(right_socket);
    left->async_read_header();
    right->async_read_header();

    const auto to_right = message_of_size(largest, 'r').SerializeAsString();
    const auto to_left = message_of_size(largest, 'l').SerializeAsString();
    right->check_body = [&](const std::string& body) { return body == to_right; };
    left->check_body = [&](const std::string& body) { return body == to_left; };
    left->async_send_message(message_of_size(largest, 'r'));
    right->async_send_message(message_of_size(largest, 'l'));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((left->checked.empty() || right->checked.empty()) && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::seconds(1));

    EXPECT_EQ(right->checked, std::vector<bool>{true});
    EXPECT_EQ(left->checked, std::vector<bool>{true});
    EXPECT_TRUE(left->errors.empty());
    EXPECT_TRUE(right->errors.empty());
    left->close();
    right->close();
}

TEST_F(IpcLinkTest, OversizedSendThrowsAndQueuesNothing)
{
    auto link = make_link();
    try {
        link->async_send_message(message_of_size(cf_ipc_link_t::max_message_size + 1));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE));
        EXPECT_STREQ(e.code().category().name(), "zv.Error");
        EXPECT_NE(std::string(e.what()).find("async_send_message"), std::string::npos);
    }
    EXPECT_EQ(link->pending_size(), 0u);
    EXPECT_EQ(link->in_flight_size(), 0u);
    EXPECT_TRUE(link->started_sizes.empty());

    // The link is unharmed.
    link->async_send_message(small_message("after"));
    run();
    EXPECT_EQ(peer_read(frame_of(small_message("after")).size()), frame_of(small_message("after")));
    link->close();
}

TEST_F(IpcLinkTest, RefusedIncomingLengthsReportBadSizeAndStopReading)
{
    const std::uint32_t lengths[] = {0, cf_ipc_link_t::max_message_size + 1, 0xFFFFFFFFu};
    for (const auto length : lengths) {
        SCOPED_TRACE(length);
        auto link = make_link();
        std::string header(4, '\0');
        std::memcpy(header.data(), &length, 4);
        peer_write(header);
        run();
        EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE)});
        // No read follows the refusal: a valid frame now is never taken.
        peer_write(frame_of(std::string("ok")));
        run();
        EXPECT_TRUE(link->bodies.empty());
        EXPECT_EQ(link->errors.size(), 1u);
        link->close();
        ::close(peer_fd);
        peer_fd = -1;
    }
}

TEST_F(IpcLinkTest, FramesGiveOneMessageEachWhateverTheReads)
{
    const std::vector<std::string> bodies = {"first", std::string(3000, 'b'), "x", "last one"};
    std::string stream;
    for (const auto& b : bodies)
        stream += frame_of(b);

    struct delivery_t {
        const char* name;
        std::size_t chunk;
    };
    const delivery_t deliveries[] = {{"one byte a read", 1}, {"seven bytes a read", 7}, {"all in one read", 0}};
    for (const auto& d : deliveries) {
        SCOPED_TRACE(d.name);
        auto link = make_link();
        const std::size_t chunk = d.chunk ? d.chunk : stream.size();
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            peer_write(stream.substr(at, chunk));
            run();
        }
        EXPECT_EQ(link->bodies, bodies);
        EXPECT_TRUE(link->errors.empty());
        close_both(*link);
    }
}

// Every whole frame the socket holds reaches on_message from one read; a
// frame longer than a read's room takes one more, of its rest alone.
TEST_F(IpcLinkTest, TheFramesTheSocketHoldsArriveFromOneRead)
{
    struct case_t {
        const char* name;
        std::vector<std::string> bodies;
        // Those that took bytes, and the one left waiting.
        int reads;
    };
    const case_t cases[] = {
        {"small frames", {"first", "second", std::string(300, 't')}, 2},
        {"one longer than a read's room between small ones", {"first", std::string(20000, 'l'), "after"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = make_link<counting_link>();
        std::string stream;
        for (const auto& body : c.bodies)
            stream += frame_of(body);
        peer_write(stream);
        run();
        EXPECT_EQ(link->bodies, c.bodies);
        EXPECT_EQ(link->socket()->reads, c.reads);
        EXPECT_TRUE(link->errors.empty());
        close_both(*link);
    }
}

// A handler hands on a bounded number of frames, so that a burst lets other
// handlers run; the rest follow without another read.
TEST_F(IpcLinkTest, AHandlerHandsOnABoundedRunOfFrames)
{
    auto link = make_link<counting_link>();
    const std::size_t count = cf_ipc_link_t::frames_per_handler + 10;
    std::string stream;
    for (std::size_t i = 0; i < count; ++i)
        stream += frame_of(std::to_string(i));
    peer_write(stream);
    io.restart();
    ASSERT_EQ(io.run_one(), 1u);
    EXPECT_EQ(link->bodies.size(), cf_ipc_link_t::frames_per_handler);
    run();
    ASSERT_EQ(link->bodies.size(), count);
    EXPECT_EQ(link->bodies.back(), std::to_string(count - 1));
    EXPECT_EQ(link->socket()->reads, 2);
    link->close();
}

// A link held after a message keeps the frames it has read already: each
// resumption hands on the next from a handler of its own, reading nothing,
// and the end of the stream comes after the last.
TEST_F(IpcLinkTest, AHeldLinkHandsOnTheFramesItHasReadOnePerResumption)
{
    auto link = make_link<counting_link>();
    link->hold_after_each = true;
    peer_write(frame_of(std::string("a")) + frame_of(std::string("b")) + frame_of(std::string("c")));
    ASSERT_EQ(::shutdown(peer_fd, SHUT_WR), 0);
    run();
    EXPECT_EQ(link->bodies, std::vector<std::string>{"a"});
    EXPECT_EQ(link->socket()->reads, 1);

    const std::vector<std::string> all = {"a", "b", "c"};
    for (std::size_t n = 2; n <= all.size(); ++n) {
        link->holding = false;
        link->resume_reading();
        EXPECT_EQ(link->bodies.size(), n - 1) << "handed on inside resume_reading";
        run();
        EXPECT_EQ(link->bodies, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(n)));
    }
    EXPECT_EQ(link->socket()->reads, 1);
    EXPECT_TRUE(link->errors.empty());

    link->holding = false;
    link->resume_reading();
    run();
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{asio::error::eof});
    EXPECT_EQ(link->bodies.size(), all.size());
    link->close();
}

TEST_F(IpcLinkTest, SendsDuringAWriteLeaveInOneFollowingWrite)
{
    auto link = make_link();
    const auto first = small_message("first");
    link->async_send_message(first);
    ASSERT_EQ(link->started_sizes.size(), 1u);
    EXPECT_EQ(link->started_sizes[0], frame_of(first).size());

    std::string expected = frame_of(first);
    std::uint64_t queued = 0;
    for (const char* text : {"second", "third", "fourth"}) {
        link->async_send_message(small_message(text));
        expected += frame_of(small_message(text));
        queued += frame_of(small_message(text)).size();
    }
    EXPECT_EQ(link->started_sizes.size(), 1u);
    EXPECT_EQ(link->pending_size(), queued);

    run();
    EXPECT_EQ(link->started_sizes, (std::vector<std::uint64_t>{frame_of(first).size(), queued}));
    EXPECT_EQ(link->completed, 2);
    EXPECT_EQ(link->drained, 1);
    EXPECT_EQ(peer_read(expected.size()), expected);
    link->close();
}

TEST_F(IpcLinkTest, ClosingReleasesQueuedOutput)
{
    auto link = make_link();
    link->async_send_message(small_message("in flight"));
    link->async_send_message(small_message("queued"));
    ASSERT_GT(link->pending_size(), 0u);
    link->close();
    EXPECT_EQ(link->pending_size(), 0u);
    run();
    EXPECT_EQ(link->in_flight_size(), 0u);
    EXPECT_TRUE(link->errors.empty());
    EXPECT_EQ(link->completed, 0);
}

TEST_F(IpcLinkTest, CancelledOperationsReportNoError)
{
    auto link = make_link();
    link->socket()->cancel();
    run();
    EXPECT_TRUE(link->errors.empty());
    EXPECT_TRUE(link->is_open());
    link->close();
}

TEST_F(IpcLinkTest, ClosingInsideOnMessageEndsTheLinkSilently)
{
    auto link = make_link();
    // The body is read after the close: the stream must stay valid.
    link->before_body = [&] { link->close(); };
    peer_write(frame_of(std::string("one")) + frame_of(std::string("two")));
    run();
    EXPECT_EQ(link->bodies, std::vector<std::string>{"one"});
    EXPECT_TRUE(link->errors.empty());
    EXPECT_FALSE(link->is_open());

    // A message sent on the closed link is dropped, not kept.
    link->async_send_message(small_message("late"));
    EXPECT_EQ(link->pending_size(), 0u);
    EXPECT_TRUE(link->started_sizes.size() == 0);
}

TEST_F(IpcLinkTest, PeerGoneIsReportedOnce)
{
    auto link = make_link();
    peer_write(frame_of(std::string("bye")).substr(0, 5));
    ::close(peer_fd);
    peer_fd = -1;
    run();
    EXPECT_TRUE(link->bodies.empty());
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{asio::error::eof});
    link->close();
}

TEST_F(IpcLinkTest, APeerThatReadsNothingIsClosedWithAWarning)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    const int saved_level = cf_log_level.exchange(cf_log_t::Debug);

    // Room for one small frame behind the write in progress.
    auto link = make_link(20);
    link->set_log_prefix("Client 0x1: ");
    link->async_send_message(small_message("in flight"));
    link->async_send_message(small_message("waits"));
    EXPECT_TRUE(link->is_open());
    link->async_send_message(small_message("too much"));
    EXPECT_FALSE(link->is_open());
    EXPECT_EQ(link->pending_size(), 0u);
    run();
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{asio::error::no_buffer_space});
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0].rfind("Warning: Client 0x1: ", 0), 0u) << sink->lines[0];

    cf_log_level = saved_level;
    cf_log_install(std::make_shared<recording_sink_t>());
}

TEST_F(IpcLinkTest, BuffersGoBackToTheirUsualSizeAfterALargeFrame)
{
    constexpr std::size_t large = 3 << 20;
    auto link = make_link();
    link->check_body = [](const std::string& body) { return body.size() == large; };
    std::thread writer([&] { peer_write(frame_of(message_of_size(large))); });
    while (link->checked.empty())
        io.run_one_for(std::chrono::seconds(1));
    writer.join();
    run();
    EXPECT_LE(link->held_size(), cf_ipc_link_t::usual_buffer_capacity);
    EXPECT_EQ(link->held, link->held_size());

    link->async_send_message(message_of_size(large));
    std::thread reader([&] { EXPECT_EQ(peer_read(4 + large).size(), 4 + large); });
    while (link->completed == 0)
        io.run_one_for(std::chrono::seconds(1));
    reader.join();
    EXPECT_LE(link->held_size(), cf_ipc_link_t::usual_buffer_capacity);
    EXPECT_EQ(link->held, link->held_size());
    EXPECT_TRUE(link->errors.empty());

    // Small frames keep their arrays.
    peer_write(frame_of(small_message("small")));
    run();
    EXPECT_GT(link->held_size(), 4u);
    EXPECT_EQ(link->held, link->held_size());
    link->close();
    EXPECT_EQ(link->held, link->held_size());
}

TEST_F(IpcLinkTest, AGrowthTheUserRefusesClosesTheLink)
{
    // A body beyond the room: closed at its header, no body read.
    auto reading = make_link();
    reading->room = 1 << 20;
    peer_write(frame_of(message_of_size(3 << 20)).substr(0, 4));
    run();
    EXPECT_FALSE(reading->is_open());
    EXPECT_EQ(reading->errors, std::vector<boost::system::error_code>{asio::error::no_buffer_space});
    EXPECT_EQ(reading->held, 0u);
    ::close(peer_fd);

    // A send beyond the room: closed, nothing queued, the error posted.
    auto sending = make_link();
    sending->room = 1 << 20;
    sending->async_send_message(message_of_size(3 << 20));
    EXPECT_FALSE(sending->is_open());
    EXPECT_TRUE(sending->errors.empty());
    run();
    EXPECT_EQ(sending->errors, std::vector<boost::system::error_code>{asio::error::no_buffer_space});
    EXPECT_EQ(sending->held, sending->held_size());
}

TEST(IpcDebugText, MasksPasswordsAndCertificates)
{
    zv::Configd2QEAgentMessage m;
    m.set_tag(zv::Configd2QEAgentMessage::CONNECT_TO_QE_REQUEST);
    m.mutable_qe_data()->set_password("s3cret");
    m.mutable_qe_data()->set_certificate("-----BEGIN CERTIFICATE-----");
    const auto text = ipc_debug_text(m);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    EXPECT_NE(text.find("CONNECT_TO_QE_REQUEST"), std::string::npos) << text;
}

}  // namespace

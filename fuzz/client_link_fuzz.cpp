// A local client's byte stream into the agent's client link, with a real
// server-messages store behind it (first byte: whether the peer may change
// messages; the rest: the stream). Whatever arrives, the link ends closed or
// served, and every frame it writes back has a valid length and decodes as a
// complete answer.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/core/client_tie.hpp"
#include "agent/core/messages_store.hpp"
#include "frame/log/agent_log.hpp"

namespace {

struct fixture_t {
    fixture_t()
    {
        char pattern[] = "/tmp/zv-fuzz-client-XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "/tmp";
        cf_log_level = cf_log_t::Error;
        store.configure();
    }
    ~fixture_t()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Rows for the loads to find; ignored when already stored.
    void stock()
    {
        for (const char* uuid : {"a", "b", "c"}) {
            qe::Notification n;
            n.set_uuid(uuid);
            n.set_server(std::string("srv-") + uuid);
            n.set_subject("subject");
            n.set_body("body");
            n.set_type(qe::QE_ALERT_INFECTION);
            n.set_timestamp(1000 + static_cast<unsigned char>(uuid[0]));
            n.set_station_id("id");
            n.set_station_name("station");
            n.set_station_ip("10.0.0.1");
            n.set_is_read(false);
            store.add_notification(n);
        }
    }

    std::string dir;
    boost::asio::io_context io;
    qe_server_messages_store_t store{io,
                                     {[this] { return dir; }, [] { return std::uint64_t{0}; }, [] { return true; }}};
};

// Reads what the link wrote and checks its frames; false at the end.
bool drain(int fd, std::string& buffer)
{
    char chunk[65536];
    bool open = true;
    for (;;) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        open = n != 0;
        break;
    }
    while (buffer.size() >= 4) {
        std::uint32_t size;
        std::memcpy(&size, buffer.data(), 4);
        if (size == 0 || size > cf_ipc_link_t::max_message_size)
            __builtin_trap();
        if (buffer.size() < 4 + std::size_t{size})
            break;
        qe::ServerMessage answer;
        if (!answer.ParseFromArray(buffer.data() + 4, static_cast<int>(size)))
            __builtin_trap();
        buffer.erase(0, 4 + std::size_t{size});
    }
    return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fixture_t f;
    if (size == 0)
        return 0;
    f.stock();
    auto mine = std::make_shared<cf_ipc_socket_t>(f.io);
    cf_ipc_socket_t theirs(f.io);
    boost::asio::local::connect_pair(*mine, theirs);
    const int fd = theirs.release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    qe_client_peer_t peer;
    peer.uid = (data[0] & 1) ? 0 : 65534;
    peer.may_change = data[0] & 1;
    std::weak_ptr<qe_client_tie_t> tie = qe_client_tie_t::create(f.store, mine, peer);
    mine.reset();

    std::string answers;
    std::size_t written = 1;
    while (written < size) {
        const auto n = ::write(fd, data + written, size - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN)
            break;
        f.io.restart();
        f.io.poll();
        drain(fd, answers);
    }
    // Let the store answer what was asked (until nothing happens for a while),
    // then end the stream.
    for (int idle = 0; idle < 2 && !tie.expired();) {
        f.io.restart();
        idle = f.io.run_one_for(std::chrono::milliseconds(10)) ? 0 : idle + 1;
        drain(fd, answers);
    }
    ::shutdown(fd, SHUT_WR);
    // The link ends once it reads the end of the stream (or closed earlier).
    for (int rounds = 0; !tie.expired() && rounds < 10000; ++rounds) {
        f.io.restart();
        f.io.run_one_for(std::chrono::milliseconds(10));
        drain(fd, answers);
    }
    if (!tie.expired())
        __builtin_trap();
    ::close(fd);
    return 0;
}

// The SFTP server's body writer on arbitrary bodies, over a recording VFS or
// over REAL on a temporary root with a link that points out of it. The input
// is a series of bodies (a 2-byte length before each); the first byte picks
// the VFS and the piece size. Framing errors are the connection's; nothing
// outside the root may change, and memory stays bounded by what came in.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "proto/tests/sftp_packets.hpp"

namespace sftp = network::proto::sftp;

namespace {

struct sandbox_t {
    std::string top;
    sandbox_t()
    {
        char pattern[] = "/tmp/zv-sftp-fuzz-XXXXXX";
        top = ::mkdtemp(pattern) ? pattern : "";
        std::filesystem::create_directories(top + "/root/sub");
        std::filesystem::create_directories(top + "/outside");
        std::filesystem::create_symlink(top + "/outside", top + "/root/out");
        sftp::vfs::clear_roots();
        sftp::vfs::add_root("r", top + "/root", "fuzz");
    }
    ~sandbox_t()
    {
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
    }
    // The outside directory holds exactly its canary.
    void check_outside() const
    {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(top + "/outside")) {
            if (e.path().filename() != "canary")
                __builtin_trap();
            ++n;
        }
        if (n != 1 || std::filesystem::file_size(top + "/outside/canary") != 6)
            __builtin_trap();
    }
};

sandbox_t& sandbox()
{
    static sandbox_t s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    sandbox_t& box = sandbox();
    {
        std::FILE* f = std::fopen((box.top + "/outside/canary").c_str(), "w");
        std::fputs("canary", f);
        std::fclose(f);
    }
    const bool real = data[0] & 1;
    const size_t piece = size_t(data[0] >> 1) % 32 + 1;
    sftp::sh_server_t server;
    if (real)
        server = sftp::vfs::ctor_real().factory();
    else
        server = std::make_shared<sftp_test::recording_vfs_t>();
    size_t sent = 0;
    server->state().sender = [&](network::request_queue&& q) { sent += q.total_size(); };
    server->state().version = 3;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        const char* body = reinterpret_cast<const char*>(data + at + 2);
        at += 2 + n;
        try {
            sftp::body_writer_t<sftp::server_t> w(server, server->state());
            for (size_t i = 0; i < n; i += piece)
                w.put(body + i, std::min(piece, n - i));
            w.complete();
        } catch (const std::exception&) {
        }
    }
    // Replies are small or carry file data read from the root.
    if (!real && sent > 64 * size + 4096)
        __builtin_trap();
    server.reset();
    box.check_outside();
    return 0;
}

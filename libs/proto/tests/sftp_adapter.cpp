// A stand-in for the text protocol between OpenSSH's sftp client and the
// agent's SFTP server: reads packets from standard input, hands each to the
// server of one VFS as one command body, answers REALPATH itself (the agent
// serves none) and writes the replies to standard output.
//
//   sftp -D "sftp_adapter REAL name=/host/dir ..."    (or SYSINFO /reports/dir,
//   or APPCTLDB db=/certificates/file:/files/file ..., an empty path for none;
//   REAL takes --protect=/host/file as often as wanted)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <sys/stat.h>

#include "proto/a2s/sftp_views.hpp"
#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/field_parser.hpp"
#include "proto/sftp/packet_writer.hpp"
#include "proto/sftp/server.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "runtime/files/path_parts.hpp"

namespace sftp = network::proto::sftp;

namespace {

bool read_exactly(std::string& out, size_t n)
{
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(0, out.data() + got, n - got);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

void write_all(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(1, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            std::exit(2);
        done += size_t(w);
    }
}

// REALPATH: the path made absolute and clean, as one NAME entry.
void answer_realpath(sftp::server_t& server, const std::string& body)
{
    sftp::packet_context_t context{16, uint32_t(body.size())};
    sftp::commands::parser_t fields(context, {sftp::commands::field::u32, sftp::commands::field::string});
    runtime::lstr_t data(body);
    if (!fields.parse(data))
        std::exit(3);
    std::string path = fields.string(1);
    if (path.empty() || path[0] != '/') {
        // Relative to SFTP_ADAPTER_HOME ("/" without it): the directory a
        // session starts in, for views that cannot stat a directory to cd.
        const char* home = std::getenv("SFTP_ADAPTER_HOME");
        path = std::string(home && *home ? home : "") + "/" + path;
    }
    runtime::path::normalize(path);
    sftp::name_t entry{{}, path, path};
    sftp::packet_writer_t w(sftp::packet::name);
    w.begin(8 + sftp::packet_writer_t::name_size(entry));
    w.add_uint32(fields.u32(0));
    w.add_uint32(1);
    w.add_name_entry(entry);
    server.state().send(w);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    const std::string kind = argv[1];
    sftp::sh_server_t server;
    if (kind == "APPCTLDB") {
        auto view = std::make_shared<sftp::vfs::appctldb_vfs_t>();
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const size_t eq = arg.find('='), colon = arg.find(':', eq);
            if (eq == std::string::npos || colon == std::string::npos)
                return 64;
            auto size_of = [](const std::string& path) -> uint64_t {
                struct stat st {};
                return path.empty() || ::stat(path.c_str(), &st) != 0 ? 0 : uint64_t(st.st_size);
            };
            sftp::vfs::appctldb_vfs_t::hash_db_t db;
            db.name = arg.substr(0, eq);
            db.certs_path = arg.substr(eq + 1, colon - eq - 1);
            db.files_path = arg.substr(colon + 1);
            db.certs_detail = db.certs_path.empty() ? "" : "certificate hashes";
            db.files_detail = db.files_path.empty() ? "" : "file hashes";
            db.certs_size = size_of(db.certs_path);
            db.files_size = size_of(db.files_path);
            view->add_hash_db(db);
        }
        server = view;
    } else if (kind == "SYSINFO") {
        sftp::vfs::set_sysinfo_root(argc > 2 ? argv[2] : "");
        server = sftp::vfs::ctor_sysinfo().factory();
    } else {
        static const std::string protect = "--protect=";
        for (int i = 2; i < argc; ++i) {
            const char* eq = std::strchr(argv[i], '=');
            if (std::string(argv[i]).rfind(protect, 0) == 0)
                sftp::vfs::protect_file(argv[i] + protect.size());
            else if (eq)
                sftp::vfs::add_root(runtime::lstr_t(argv[i], size_t(eq - argv[i])), eq + 1, "test root");
        }
        server = sftp::vfs::ctor_real().factory();
    }
    server->state().sender = [](network::request_queue&& q) {
        std::string bytes;
        q.copy_to(bytes);
        write_all(bytes);
    };
    std::string head, body;
    while (read_exactly(head, 5)) {
        const uint32_t length = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                                uint32_t(uint8_t(head[2])) << 8 | uint32_t(uint8_t(head[3]));
        if (length < 1 || !read_exactly(body, length - 1))
            return 4;
        try {
            if (uint8_t(head[4]) == 16) {
                answer_realpath(*server, body);
                continue;
            }
            sftp::body_writer_t<sftp::server_t> w(server, server->state());
            w.put(head.data(), head.size());
            w.put(body.data(), body.size());
            w.complete();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sftp_adapter: %s\n", e.what());
            return 5;
        }
    }
    return 0;
}

// A stand-in for the text protocol between OpenSSH's sftp client and the
// agent's SFTP server: reads packets from standard input, hands each to the
// server of one VFS as one command body, answers REALPATH itself (the agent
// serves none) and writes the replies to standard output.
//
//   sftp -D "sftp_adapter REAL name=/host/dir ..."    (or SYSINFO /reports/dir,
//   or APPCTLDB db=/certificates/file:/files/file ..., an empty path for none;
//   REAL takes --protect=/host/file as often as wanted)

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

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

// Writes the queue's buffers as they are, without joining them first.
void write_all(const network::request_queue& q)
{
    static std::vector<iovec> parts;
    parts.clear();
    for (const auto* r = q.head(); r; r = r->next)
        if (r->size())
            parts.push_back({const_cast<char*>(r->data()), r->size()});
    size_t first = 0;
    while (first < parts.size()) {
        const ssize_t w = ::writev(1, parts.data() + first, int(std::min<size_t>(parts.size() - first, IOV_MAX)));
        if (w <= 0)
            ::_exit(2);  // nothing more can reach the client
        for (size_t done = size_t(w); done;) {
            const size_t k = std::min(done, parts[first].iov_len);
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + k;
            parts[first].iov_len -= k;
            done -= k;
            if (!parts[first].iov_len)
                ++first;
        }
    }
}

// Replies wait while more requests are already read, and go out together
// before the next wait for input, as a connection's write queue sends them.
class output_t {
public:
    void add(network::request_queue&& q)
    {
        size_ += q.total_size();
        pending_.append(std::move(q));
        if (size_ >= 1024 * 1024)
            flush();
    }
    void flush()
    {
        write_all(pending_);
        pending_.clear();
        size_ = 0;
    }

private:
    network::request_queue pending_;
    size_t size_ = 0;
};

output_t replies;

// Standard input, read in large pieces as the text protocol receives a
// command's body: a packet's bytes are handed on as they arrive.
class input_t {
public:
    // Up to `n` bytes that are there, reading when none are; empty at the end.
    runtime::lstr_t take(size_t n)
    {
        if (at_ == end_) {
            replies.flush();
            const ssize_t r = ::read(0, buffer_, sizeof buffer_);
            if (r <= 0)
                return {};
            at_ = 0;
            end_ = size_t(r);
        }
        const size_t k = std::min(n, end_ - at_);
        at_ += k;
        return {buffer_ + at_ - k, k};
    }

private:
    char buffer_[256 * 1024];
    size_t at_ = 0, end_ = 0;
};

bool read_exactly(input_t& in, std::string& out, size_t n)
{
    out.clear();
    while (out.size() < n) {
        const runtime::lstr_t piece = in.take(n - out.size());
        if (piece.empty())
            return false;
        out.append(piece.ptr, piece.size());
    }
    return true;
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

// Hands every packet of standard input to the server; the exit status.
int serve(const sftp::sh_server_t& server)
{
    static input_t in;
    std::string head, body;
    while (read_exactly(in, head, 5)) {
        const uint32_t length = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                                uint32_t(uint8_t(head[2])) << 8 | uint32_t(uint8_t(head[3]));
        if (length < 1)
            return 4;
        try {
            if (uint8_t(head[4]) == 16) {
                if (!read_exactly(in, body, length - 1))
                    return 4;
                answer_realpath(*server, body);
                continue;
            }
            sftp::body_writer_t<sftp::server_t> w(server, server->state());
            w.put(head.data(), head.size());
            for (size_t left = length - 1; left;) {
                const runtime::lstr_t piece = in.take(left);
                if (piece.empty())
                    return 4;
                w.put(piece.ptr, piece.size());
                left -= piece.size();
            }
            w.complete();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sftp_adapter: %s\n", e.what());
            return 5;
        }
    }
    return 0;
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
    server->state().sender = [](network::request_queue&& q) { replies.add(std::move(q)); };
    const int status = serve(server);
    replies.flush();
    return status;
}

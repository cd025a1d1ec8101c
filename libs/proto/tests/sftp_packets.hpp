#pragma once
// SFTP test helpers: request packets written byte by byte, replies decoded
// independently of the writer, and a VFS that records its calls.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "network/queue/cache.hpp"
#include "network/queue/requests.hpp"
#include "proto/sftp/attributes.hpp"
#include "proto/sftp/errors.hpp"
#include "proto/sftp/server.hpp"

namespace sftp_test {

using network::proto::sftp::attributes_t;
using network::proto::sftp::name_t;

inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
inline std::string str(const std::string& s) { return be32(uint32_t(s.size())) + s; }
// A packet: length, type, then the body (the id, for requests, included).
inline std::string packet(uint8_t type, const std::string& body)
{
    return be32(uint32_t(body.size() + 1)) + char(type) + body;
}
inline std::string init(uint32_t version) { return packet(1, be32(version)); }
inline std::string no_attrs() { return be32(0); }

inline uint32_t get32(const std::string& s, size_t& at)
{
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
    at += 4;
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}
inline uint64_t get64(const std::string& s, size_t& at)
{
    const uint64_t high = get32(s, at);
    return high << 32 | get32(s, at);
}
inline std::string get_str(const std::string& s, size_t& at)
{
    const uint32_t n = get32(s, at);
    std::string out = s.substr(at, n);
    at += n;
    return out;
}
inline attributes_t get_attrs(const std::string& s, size_t& at)
{
    attributes_t a;
    const uint32_t flags = get32(s, at);
    if (flags & 1)
        a.set_size(get64(s, at));
    if (flags & 2) {
        a.uid = get32(s, at), a.gid = get32(s, at);
        a.has_uid = a.has_gid = true;
    }
    if (flags & 4)
        a.set_permissions(get32(s, at));
    if (flags & 8) {
        const uint32_t atime = get32(s, at);
        a.set_times(atime, get32(s, at));
    }
    if (flags & 0x80000000) {
        for (uint32_t n = get32(s, at); n; --n) {
            std::string name = get_str(s, at);
            a.extensions.emplace_back(name, get_str(s, at));
        }
    }
    return a;
}

// One reply packet, decoded by its type.
struct reply_t {
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t code = 0;  // STATUS; VERSION: the version
    std::string message, language, handle, data;
    std::vector<name_t> entries;
    attributes_t attrs;
    size_t rest = 0;  // bytes left after the fields
};

inline reply_t decode(const std::string& p)
{
    reply_t r;
    size_t at = 0;
    r.length = get32(p, at);
    r.type = uint8_t(p[at++]);
    if (r.type == 2) {
        r.code = get32(p, at);
    } else {
        r.id = get32(p, at);
        switch (r.type) {
        case 101:
            r.code = get32(p, at);
            r.message = get_str(p, at);
            r.language = get_str(p, at);
            break;
        case 102:
            r.handle = get_str(p, at);
            break;
        case 103:
            r.data = get_str(p, at);
            break;
        case 104:
            for (uint32_t n = get32(p, at); n; --n) {
                name_t e;
                e.filename = get_str(p, at);
                e.longname = get_str(p, at);
                e.attrs = get_attrs(p, at);
                r.entries.push_back(e);
            }
            break;
        case 105:
            r.attrs = get_attrs(p, at);
            break;
        }
    }
    r.rest = p.size() - at;
    return r;
}

// Every operation is recorded as a line; `hooks` (by operation name) may
// throw or fill results. Unhooked operations succeed with empty results.
class recording_vfs_t : public network::proto::sftp::server_t {
public:
    std::vector<std::string> calls;
    std::function<void(const std::string& op)> hook;
    std::vector<name_t> entries;  // what readdir hands out, in order
    std::string file;             // what read serves

    void close(const std::string& h) override { record("close " + h); }
    std::string open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& a) override
    {
        record("open " + path + " " + std::to_string(flags) +
               (a.has_permissions ? " " + std::to_string(a.permissions) : ""));
        return "7";
    }
    network::request_queue read(const std::string& h, uint64_t offset, uint32_t length) override
    {
        record("read " + h + " " + std::to_string(offset) + " " + std::to_string(length));
        if (offset >= file.size())
            return {};
        const std::string part = file.substr(offset, length);
        return network::impl::make_request_from_cloned_data(part.data(), part.size());
    }
    void write(const std::string& h, uint64_t offset, const runtime::lstr_t& data) override
    {
        record("write " + h + " " + std::to_string(offset) + " " + data.to_string());
    }
    void remove(const std::string& path) override { record("remove " + path); }
    void rename(const std::string& a, const std::string& b) override { record("rename " + a + " " + b); }
    std::string opendir(const std::string& path) override
    {
        record("opendir " + path);
        return "3";
    }
    bool readdir(const std::string& h, name_t& e) override
    {
        record("readdir " + h);
        if (next_ >= entries.size())
            return false;
        e = entries[next_++];
        return true;
    }
    void mkdir(const std::string& path, const attributes_t&) override { record("mkdir " + path); }
    void rmdir(const std::string& path) override { record("rmdir " + path); }
    void stat(const std::string& path, attributes_t& a) override
    {
        record("stat " + path);
        a.set_size(5);
    }
    void lstat(const std::string& path, attributes_t&) override { record("lstat " + path); }
    void fstat(const std::string& h, attributes_t& a) override
    {
        record("fstat " + h);
        a.set_permissions(0644);
    }

private:
    void record(const std::string& line)
    {
        calls.push_back(line);
        if (hook)
            hook(line.substr(0, line.find(' ')));
    }
    size_t next_ = 0;
};

}  // namespace sftp_test

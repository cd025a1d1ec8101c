#include "agent/base/utils.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

#include "frame/app/system_errors.hpp"
#include "runtime/process/inherited_fds.hpp"
#include "runtime/system/sysinfo.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/unicode/utf8.hpp"

namespace qe::utils {

namespace {

using A = zv::Application;

// One table per platform family, in the server's row order.
const component_codes_t& table_a()
{
    static const component_codes_t rows{{A(1), 130}, {A(400), 62}, {A(3), 129}, {A(41), 143}, {A(21), 49},
                                        {A(200), 7}, {A(202), 108}, {A(201), 61}, {A(2), 128},  {A(40), 110},
                                        {A(42), 40}, {A(300), 3},   {A(60), 27}};
    return rows;
}
const component_codes_t& table_b()
{
    static const component_codes_t rows{{A(1), 133}, {A(400), 62}, {A(3), 132}, {A(21), 51}, {A(2), 131},
                                        {A(40), 111}, {A(42), 44}, {A(300), 3}, {A(60), 27}};
    return rows;
}
const component_codes_t& table_c()
{
    static const component_codes_t rows{{A(1), 136}, {A(400), 62}, {A(3), 135}, {A(21), 50}, {A(2), 134},
                                        {A(40), 112}, {A(42), 43}, {A(300), 3}, {A(60), 27}};
    return rows;
}
const component_codes_t& table_d()
{
    static const component_codes_t rows{{A(1), 140},   {A(400), 107}, {A(3), 139}, {A(41), 141}, {A(100), 101},
                                        {A(102), 106}, {A(2), 138},   {A(300), 3}, {A(60), 27}};
    return rows;
}
const component_codes_t& table_e()
{
    static const component_codes_t rows{{A(1), 140},   {A(400), 107}, {A(3), 139}, {A(41), 142}, {A(100), 109},
                                        {A(102), 113}, {A(2), 138},   {A(300), 3}, {A(60), 27}};
    return rows;
}

constexpr unsigned talvid_mesh_master = 155, talvid_other = 156;

std::atomic<uint32_t>& platform_word_slot()
{
    static std::atomic<uint32_t> word{runtime::sysinfo::ids().os};
    return word;
}

bool find_code(const component_codes_t& list, zv::Application app, unsigned& code)
{
    const auto row = std::find_if(list.begin(), list.end(), [app](const auto& r) { return r.first == app; });
    if (row == list.end())
        return false;
    code = row->second;
    return true;
}

// Run in the child before its exec: every descriptor from 3 up is marked
// close-on-exec (the library's error pipe keeps working until the exec).
struct close_others_t : boost::process::extend::handler {
    template <class Executor>
    void on_exec_setup(Executor&) const
    {
        runtime::mark_cloexec_from(3);
    }
};

// Run in the child before its exec: no signal blocked. The agent keeps its
// stop signals blocked while it starts, and the command must not inherit that.
struct unblock_signals_t : boost::process::extend::handler {
    template <class Executor>
    void on_exec_setup(Executor&) const
    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
};

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

}  // namespace

const component_codes_t& component_codes(uint32_t word, bool merged_unix_apps)
{
    switch (word & 0x7fff0000u) {
    case 0x01010000u:
        return table_a();
    case 0x01800000u:
        return merged_unix_apps ? table_a() : table_b();
    case 0x01020000u:
        return merged_unix_apps ? table_a() : table_c();
    case 0x01830000u:
        if (!(word & 0x80u))
            return table_d();
        return table_e();
    default:
        return table_e();
    }
}

const component_codes_t& component_codes(bool merged_unix_apps)
{
    return component_codes(platform_word(), merged_unix_apps);
}

uint32_t platform_word() { return platform_word_slot().load(std::memory_order_relaxed); }

void set_platform_word(uint32_t word) { platform_word_slot().store(word, std::memory_order_relaxed); }

bool base_code(const component_codes_t& base, zv::Application app, bool protocol_3_62, bool mesh_master,
               unsigned& code)
{
    if (app != zv::APP_TALVID)
        return find_code(base, app, code);
    if (!protocol_3_62)
        return false;
    code = mesh_master ? talvid_mesh_master : talvid_other;
    return true;
}

bool current_code(const component_codes_t& current, zv::Application app, bool protocol_3_62, unsigned& code)
{
    return base_code(current, app, protocol_3_62, false, code);
}

bool application_of(const component_codes_t& list, unsigned code, zv::Application& app)
{
    const auto row = std::find_if(list.begin(), list.end(), [code](const auto& r) { return r.second == code; });
    if (row == list.end())
        return false;
    app = row->first;
    return true;
}

network::proto::a2s::child_type_t get_child_type(zv::Application app)
{
    switch (int(app)) {
    case 100:
    case 200:
    case 300:
        return 4;
    case 400:
        return 1;
    default:
        return 8;
    }
}

void ensure_utf8(std::string& text)
{
    std::string converted = unicode::local::native_to_utf8(text);
    // A conversion that substituted characters (0x1A or U+FFFD) lost some.
    const bool lossless = count_of(converted, "\x1a") <= count_of(text, "\x1a") &&
                          count_of(converted, "\xef\xbf\xbd") <= count_of(text, "\xef\xbf\xbd");
    if (lossless && unicode::local::is_utf8(converted, true)) {
        text = std::move(converted);
        return;
    }
    unicode::local::escape_invalid_utf8(text);
}

std::string ensure_utf8(const std::string& text)
{
    std::string copy = text;
    ensure_utf8(copy);
    return copy;
}

std::string quote(const std::string& text)
{
    const std::string utf8 = unicode::local::native_to_utf8(text);
    std::string out;
    runtime::quote(utf8.data(), utf8.size(), out);
    return out;
}

std::string path_quoted(const std::string& path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + '"';
}

std::string unquote(const std::string& text)
{
    std::string out;
    runtime::quote::dequote(runtime::lstr_t(text.data(), text.size()), out);
    return out;
}

std::string get_user_name(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "#" + std::to_string(uid);
}

std::string get_group_name(gid_t gid)
{
    std::vector<char> buffer(16384);
    group entry{}, *found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return "#" + std::to_string(gid);
}

int async_system(boost::asio::io_context& io, std::function<void(const boost::system::error_code&, int)> done,
                 const std::string& command)
{
    namespace bp = boost::process;
    struct completion_t {
        std::function<void(const boost::system::error_code&, int)> done;
        boost::asio::io_context& io;
        bool finished = false;
    };
    auto completion = std::make_shared<completion_t>(completion_t{std::move(done), io});
    const auto finish = [completion](const std::error_code& error, int status) {
        if (completion->finished)
            return;
        completion->finished = true;
        const boost::system::error_code code = errno_code(error.value());
        boost::asio::post(completion->io, [completion, code, status] { completion->done(code, status); });
    };

    bp::environment environment = boost::this_process::environment();
    // The configuration-daemon link belongs to the agent alone.
    for (const char* own : {"COM_ZARVO_MONITOR", "COM_ZARVO_ADD_LOG_PIPE"})
        if (environment.find(own) != environment.end())
            environment.erase(own);

    std::error_code start_error;
    bp::child child(
        bp::exe = "/bin/sh", bp::args = {"-c", command}, bp::env = environment, bp::std_err > bp::null,
        io,
        bp::on_exit = [finish](int status, const std::error_code& error) { finish(error, status); },
        bp::extend::on_error = [finish](auto&, const std::error_code& error) { finish(error, -1); }, close_others_t{},
        unblock_signals_t{}, start_error);
    if (start_error) {
        finish(start_error, -1);
        return -1;
    }
    const int pid = child.id();
    child.detach();
    return pid;
}

}  // namespace qe::utils

namespace qe::stat {

uint8_t scan_report_flag8(int index)
{
    static constexpr uint8_t table[] = {0x01, 0x02, 0x04, 0x01, 0x01, 0x01, 0x01, 0x01};
    return index >= 1 && index <= int(std::size(table)) ? table[index - 1] : 0;
}

uint16_t scan_report_flag16(int index)
{
    static constexpr uint16_t table[] = {0x0000, 0x0008, 0x0400, 0x0200, 0x0800, 0x0000};
    return index >= 1 && index <= int(std::size(table)) ? table[index - 1] : 0;
}

uint32_t scan_report_flag32(int index)
{
    static constexpr uint32_t table[] = {0x00080000, 0x00080200, 0x00080200, 0x00080008, 0x00080400, 0x00080200};
    return index >= 1 && index <= int(std::size(table)) ? table[index - 1] : 0;
}

}  // namespace qe::stat

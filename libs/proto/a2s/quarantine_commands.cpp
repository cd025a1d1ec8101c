#include "proto/a2s/quarantine_commands.hpp"

#include "proto/a2s/command_items.hpp"
#include "runtime/text/quote.hpp"

namespace network::proto::a2s::commands {

namespace {

using w_t = command_items_t;
using self_t = const async_cmd;

std::string light(const std::string& text) { return runtime::quotes::encode(runtime::lstr_t(text)); }

void append_entry(std::string& body, const os_device_t& d)
{
    for (const std::string* t : {&d.t1, &d.t2, &d.t3, &d.t4})
        body += ' ' + light(*t);
    body += ' ' + std::to_string(d.n);
}

void append_entry(std::string& body, const os_device_group_t& g)
{
    for (const std::string* t : {&g.t1, &g.t2, &g.t3})
        body += ' ' + light(*t);
}

template <class Entry>
std::string whole_body(const std::vector<Entry>& all)
{
    std::string body("\x03");
    for (const Entry& e : all)
        append_entry(body, e);
    return body;
}

template <class Entry>
std::string delta_body(const std::vector<std::string>& removed, const std::vector<Entry>& added)
{
    std::string body;
    if (!removed.empty()) {
        body += '\x02';
        for (const std::string& id : removed)
            body += ' ' + light(id);
    }
    if (!added.empty()) {
        if (!body.empty())
            body += ' ';
        body += '\x01';
        for (const Entry& e : added)
            append_entry(body, e);
    }
    return body;
}

void write_file(w_t& w, const appctl::fileinfo_t& file)
{
    if (file.f[0].empty()) {
        w.r("%Z");
        return;
    }
    for (int i = 0; i < 8; ++i)
        w.q(file.f[i]);
    w.d(file.x);
    if (!file.f[11].empty())
        w.q(file.f[11])
            .q(file.f[8])
            .q(file.f[9])
            .q(file.f[10])
            .d(file.y1.to_decimal())
            .d(file.y2.to_decimal())
            .d(file.y3.to_decimal());
}

// Sent from 3.50; long (with g and h) when the version test found 3.60 or
// later, and when built without the test.
class appcontrol_event_cmd : public written_cmd {
public:
    appcontrol_event_cmd(uint32_t b, std::shared_ptr<bool> long_form, write_t write)
        : written_cmd("APPCTLEVENT", std::move(write)), b_(b), long_form_(std::move(long_form))
    {
    }
    std::string refusal_name() const override { return appcontrol_refusal(b_); }
    bool is_supported(const if_command_client_t& c) const override
    {
        *long_form_ = c.proto_major() > 3 || (c.proto_major() == 3 && c.proto_minor() >= 60);
        return written_cmd::is_supported(c);
    }

private:
    const uint32_t b_;
    const std::shared_ptr<bool> long_form_;
};

}  // namespace

sh_async_cmd q_file(const std::string& a, const std::string& /*b*/, std::shared_ptr<const std::string> data)
{
    return std::make_shared<written_cmd>(
        "QFILE", [=](w_t& w, self_t&) { w.r(a).body(data); }, true);
}

namespace os_devices {

sh_async_cmd cmd(const char* word, std::string&& body)
{
    auto shared = std::make_shared<const std::string>(std::move(body));
    return std::make_shared<written_cmd>(
        word, [shared](w_t& w, self_t&) { w.body(shared); }, true);
}

std::string devices_body(const std::vector<os_device_t>& all) { return whole_body(all); }
std::string groups_body(const std::vector<os_device_group_t>& all) { return whole_body(all); }
std::string devices_delta_body(const std::vector<std::string>& removed, const std::vector<os_device_t>& added)
{
    return delta_body(removed, added);
}
std::string groups_delta_body(const std::vector<std::string>& removed, const std::vector<os_device_group_t>& added)
{
    return delta_body(removed, added);
}

sh_async_cmd devices(const std::vector<os_device_t>& all) { return cmd("OSDEVICES", devices_body(all)); }
sh_async_cmd groups(const std::vector<os_device_group_t>& all) { return cmd("OSDEVGROUPS", groups_body(all)); }
sh_async_cmd devices_delta(const std::vector<std::string>& removed, const std::vector<os_device_t>& added)
{
    return cmd("OSDEVICES", devices_delta_body(removed, added));
}
sh_async_cmd groups_delta(const std::vector<std::string>& removed, const std::vector<os_device_group_t>& added)
{
    return cmd("OSDEVGROUPS", groups_delta_body(removed, added));
}

}  // namespace os_devices

sh_async_cmd os_device_blocked(const std::string& a, const os_device_t& device, const std::string& b)
{
    return std::make_shared<written_cmd>("DEVICEBLOCKED", [=](w_t& w, self_t& self) {
        w.q(a).q(device.t1).q(device.t2).q(device.t3).q(device.t4);
        if (self.version_at_least(3, 50))
            w.q(b);
    });
}

const char* appcontrol_refusal(uint32_t b) { return b <= 9 && ((0x2ACu >> b) & 1) ? "NOAPPCTLBLOCK" : "NOAPPCTLSTAT"; }

sh_async_cmd appcontrol_event(const std::string& s1, const std::string& s2, const std::string& s3,
                              const std::string& s4, appctl::fileinfo_t&& file1, appctl::fileinfo_t&& file2,
                              runtime::timestamp_t time, uint32_t a, uint32_t b, uint32_t c, uint64_t d, bool e,
                              uint32_t g, uint32_t h)
{
    const std::string time_text = time.to_digits();
    auto long_form = std::make_shared<bool>(true);
    return std::make_shared<appcontrol_event_cmd>(
        b, long_form, [=, file1 = std::move(file1), file2 = std::move(file2)](w_t& w, self_t&) {
            w.q(s1).q(s2).q(time_text).d(a).d(b).d(c).d(d).d(e).q(s3).q(s4);
            write_file(w, file1);
            write_file(w, file2);
            if (*long_form)
                w.d(g).d(h);
        });
}

}  // namespace network::proto::a2s::commands

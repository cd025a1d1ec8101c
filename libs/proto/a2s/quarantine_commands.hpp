#pragma once
// Reports of the quarantine (files), of the host's devices and device groups
// and blocked devices, and application-control events. The agent core does
// not send them; they belong to the agent's command set.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/a2s/async_cmd.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto {

struct os_device_t {
    std::string t1, t2, t3, t4;
    uint32_t n = 0;
};

struct os_device_group_t {
    std::string t1, t2, t3;
};

namespace appctl {
// A file of an application-control event.
struct fileinfo_t {
    std::string f[12];
    uint64_t x = 0;
    runtime::timestamp_t y1, y2, y3;
};
}  // namespace appctl

}  // namespace network::proto

namespace network::proto::a2s::commands {

// QFILE: R a, and `data` as body when set (else no body); b is not sent.
sh_async_cmd q_file(const std::string& a, const std::string& b, std::shared_ptr<const std::string> data);

namespace os_devices {
// OSDEVICES or OSDEVGROUPS with a finished body.
sh_async_cmd cmd(const char* word, std::string&& body);
// The whole list: 0x03, then every entry after a blank.
sh_async_cmd devices(const std::vector<os_device_t>& all);
sh_async_cmd groups(const std::vector<os_device_group_t>& all);
// Changes: 0x02 and the removed identifiers, then 0x01 and the added entries.
sh_async_cmd devices_delta(const std::vector<std::string>& removed, const std::vector<os_device_t>& added);
sh_async_cmd groups_delta(const std::vector<std::string>& removed, const std::vector<os_device_group_t>& added);

// The bodies of the four reports above.
std::string devices_body(const std::vector<os_device_t>& all);
std::string groups_body(const std::vector<os_device_group_t>& all);
std::string devices_delta_body(const std::vector<std::string>& removed, const std::vector<os_device_t>& added);
std::string groups_delta_body(const std::vector<std::string>& removed, const std::vector<os_device_group_t>& added);
}  // namespace os_devices

// DEVICEBLOCKED; the device's number is not sent, b only from 3.50.
sh_async_cmd os_device_blocked(const std::string& a, const os_device_t& device, const std::string& b);

// APPCTLEVENT, from 3.50; g and h from 3.60. Refused by NOAPPCTLBLOCK for
// the blocking kinds of b (2, 3, 5, 7, 9), else by NOAPPCTLSTAT.
sh_async_cmd appcontrol_event(const std::string& s1, const std::string& s2, const std::string& s3,
                              const std::string& s4, appctl::fileinfo_t&& file1, appctl::fileinfo_t&& file2,
                              runtime::timestamp_t time, uint32_t a, uint32_t b, uint32_t c, uint64_t d, bool e,
                              uint32_t g, uint32_t h);
const char* appcontrol_refusal(uint32_t b);

}  // namespace network::proto::a2s::commands

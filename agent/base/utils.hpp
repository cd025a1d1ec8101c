#pragma once
// Small services several parts of the agent share: component names, the
// server's component codes of this host's platform, child types, UTF-8 and
// the server protocol's quoted form, user and group names, the scan-report
// flag tables, and shell commands run as asynchronous children. Only
// constant tables; nothing here logs.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "frame/app/component_names.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "schemas/application.pb.h"

namespace qe::utils {

// (component, server code) rows; look-ups take the first matching row.
using component_codes_t = std::vector<std::pair<zv::Application, unsigned int>>;

// The table of a platform word (its bits 0x7fff0000 name the platform, bit
// 0x80 tells two variants of one apart) and of the server's merged-apps trait.
const component_codes_t& component_codes(uint32_t platform_word, bool merged_unix_apps);
// The same for this host's platform word. Tests replace the word.
const component_codes_t& component_codes(bool merged_unix_apps);
uint32_t platform_word();
void set_platform_word(uint32_t word);

// Code look-ups as the server traits make them. APP_TALVID has no row: from
// protocol 3.62 its code is 156, in the base list 155 for a mesh master;
// below 3.62 it has none, and no code leads back to it.
bool base_code(const component_codes_t& base, zv::Application app, bool protocol_3_62, bool mesh_master,
               unsigned& code);
bool current_code(const component_codes_t& current, zv::Application app, bool protocol_3_62, unsigned& code);
bool application_of(const component_codes_t& list, unsigned code, zv::Application& app);

// 4 for 100, 200 and 300, 1 for 400, 8 for every other component.
network::proto::a2s::child_type_t get_child_type(zv::Application app);

// The text converted from the native charset when that loses nothing and
// gives valid UTF-8; otherwise its own bytes with the invalid ones escaped.
void ensure_utf8(std::string& text);
std::string ensure_utf8(const std::string& text);

// The UTF-8 form of a native text, quoted as the server protocol writes
// parameters; and the decoding of such a parameter (no charset conversion;
// a malformed text raises the runtime's quoted_format_exception).
std::string quote(const std::string& text);
std::string unquote(const std::string& text);

// A path as the file-system library prints it: in double quotes, with "&"
// before each embedded quote or ampersand.
std::string path_quoted(const std::string& path);

// The account or group name, or "#" and the decimal number without one.
std::string get_user_name(uid_t uid);
std::string get_group_name(gid_t gid);

// Runs `command` with "/bin/sh -c" as a child with the agent's environment
// (without the variables of the configuration-daemon link), standard input
// and output, standard error on "/dev/null", no other descriptor and no
// signal blocked. Returns the child's process id, or -1 when none started.
// `done` runs once on `io`: (failure, -1) when the start failed, else
// (success, exit status), the status of a child ended by a signal being the
// signal's number.
int async_system(boost::asio::io_context& io, std::function<void(const boost::system::error_code&, int)> done,
                 const std::string& command);

}  // namespace qe::utils

namespace qe::stat {

// The scan-report flag tables, indexed from 1; 0 outside them.
uint8_t scan_report_flag8(int index);
uint16_t scan_report_flag16(int index);
uint32_t scan_report_flag32(int index);

}  // namespace qe::stat

#pragma once
// Decoders of the parameters and bodies of server commands whose forms are
// more than a parameter count: the update offer (SNF_UPDATE), a download
// piece's flags and range (SRS_UPDATE), the forced-update mode, the
// administrator message map (MESSAGE) and the clock-synchronisation decision
// (TIME), the per-user configuration lists (PERUSERCFGLIST), and the masking
// of credentials in the texts the handlers log. Every malformed input raises text_protocol_error (or the decimal
// cast's boost::bad_lexical_cast), which ends the connection.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "proto/cfg/config.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::a2s {

// One file of an update offer.
struct file_state_t {
    std::string first;
    uint32_t number = 0;
    std::string second;
};

enum update_mode_t : int32_t { update_default = 0, update_full = 1, update_all = 2, update_wrong_bases = 3 };

// Values the handlers pass on undecoded: the kind of component whose scan is
// stopped, a component-control action and a message's alert type.
using child_type_t = uint32_t;
enum cmp_control_t : uint32_t {};
enum alert_type_t : uint32_t {};

struct snf_update_t {
    uint64_t number = 0;
    int value = 0;
    std::vector<file_state_t> files;
    std::string description;  // the embedded products-xml section, empty without one
};

// The body of SNF_UPDATE: the list part (number, value, then files in threes:
// number, second text, first text), optionally followed by
// ":products-xml:<description>:products-xml:<ignored>". A file list whose
// token count is not a multiple of three is refused as malformed.
snf_update_t parse_snf_update_body(const runtime::lstr_t& body);

// FORCEUPDATE's one parameter: F full, A all (exact), anything else default.
update_mode_t force_update_mode(const std::string& parameter);

struct srs_update_t {
    bool finish = false;
    bool acknowledge = false;
    std::string range;       // "start:end" (from 2.9 up to 3.1)
    std::string total_text;  // a marker character, then the total
    uint32_t start = 0, end = 0, total = 0;
};

// SRS_UPDATE's parameters at the agreed version: from 3.1 one flag (E, L, I,
// any case), from 2.9 four parameters with range and total, below 2.9 two.
srs_update_t parse_srs_update(const runtime::lstr_t& params, unsigned major, unsigned minor);

// MESSAGE's body: lines of key=value (the value may hold '='); lines without
// '=' and empty lines are skipped; a repeated key keeps its first value.
std::map<std::string, std::string> parse_message_body(const runtime::lstr_t& body);

struct time_decision_t {
    int64_t offset = 0;  // now - server time, in ticks; positive when the agent is ahead
    bool apply = false;
    const char* reason = nullptr;  // why the offset is not applied, else null
};

// Whether the offset measured at `now` against the server's time is applied,
// given the mean half round trip (all in 10-ns ticks). Times from the server
// may be anything: the offset saturates instead of overflowing.
time_decision_t decide_time_sync(int64_t now, int64_t server_time, int64_t half_rtt);

// a - b and a + b, clamped to the range of int64_t.
int64_t saturated_sub(int64_t a, int64_t b);
int64_t saturated_add(int64_t a, int64_t b);

// One group of PERUSERCFGLIST: a component and the users it names.
struct peruser_group_t {
    unsigned component = 0;
    std::list<std::string> names;
};
using peruser_groups_t = std::list<peruser_group_t>;

// PERUSERCFGLIST's split parameters: groups, each a component number (decimal
// digits only) followed by at least one name. No parameters, or an empty
// first one, give no groups.
peruser_groups_t parse_peruser_config_list(const std::vector<std::string>& params);

// `text` with credentials replaced by "***": the value after a name that
// holds password, passwd, pwd, passphrase, secret, token or credential
// (name=value, name: value, "name": "value", name="value",
// <name>value</name>) and the password of user:password@ in URLs.
std::string mask_secrets(const runtime::lstr_t& text);

// `tree` written in `format` with the values of credential attributes
// replaced by "***".
std::string masked_config_text(const cfg::config_t& tree, int format);

}  // namespace network::proto::a2s

#include "schemas/support/rights.hpp"

#include <google/protobuf/util/message_differencer.h>

namespace zv {

namespace {

struct server_right {
  const char* name;  // as the server's rights table names it
  std::uint64_t number;
};

using setter = void (Rights::*)(bool);

struct common_row {
  setter set;
  server_right right;
};

// Rows of Linux, FreeBSD and Solaris hosts: the right for each family.
struct unix_row {
  setter set;
  server_right on_linux, on_freebsd, on_solaris;
};

struct macos_row {
  setter set;
  server_right on_macos, on_macos_server;
};

constexpr common_row every_host[] = {
    {&Rights::set_start_lotus, {"run_lotusserver", 95}},
    {&Rights::set_use_lotus_antispam, {"run_lotus_antispam", 105}},
    {&Rights::set_use_pirrel_antispam, {"run_antispam", 26}},
};

// The rows whose right depends on the family of a Linux, FreeBSD or Solaris host.
constexpr unix_row unix_family_rows[] = {
    {&Rights::set_start_icapd, {"linux_run_icap", 110}, {"freebsd_run_icap", 111}, {"solaris_run_icap", 112}},
    {&Rights::set_start_kestrin, {"linux_run_smb", 113}, {"freebsd_run_smb", 114}, {"solaris_run_smb", 115}},
    {&Rights::set_use_pirrel_milter, {"linux_run_pirrel", 117}, {"freebsd_run_pirrel", 118}, {"solaris_run_pirrel", 119}},
    {&Rights::set_use_pirrel_spamd, {"linux_run_pirrel", 117}, {"freebsd_run_pirrel", 118}, {"solaris_run_pirrel", 119}},
    {&Rights::set_use_pirrel_rspamd, {"linux_run_pirrel", 117}, {"freebsd_run_pirrel", 118}, {"solaris_run_pirrel", 119}},
};

// The rows that are the same on every Linux, FreeBSD and Solaris host.
constexpr common_row unix_rows[] = {
    {&Rights::set_setup_obrenn, {"linux_change_obrenn_par", 101}},
    {&Rights::set_setup_talvid, {"change_talvid_par", 131}},
    {&Rights::set_setup_scanner, {"change_linux_scan_par", 48}},
    {&Rights::set_setup_orvane, {"change_harven_par", 51}},
    {&Rights::set_start_obrenn, {"linux_start_obrenn", 102}},
    {&Rights::set_start_kerio_connect, {"run_kerio_connect", 94}},
    {&Rights::set_start_kerio_control, {"run_kerio_control", 93}},
    {&Rights::set_start_talvid, {"run_talvid", 129}},
    {&Rights::set_start_nss, {"linux_run_nss", 116}},
    {&Rights::set_start_scanner, {"run_linux_scan", 47}},
    {&Rights::set_start_orvane, {"run_harven", 50}},
    {&Rights::set_stop_obrenn, {"linux_stop_obrenn", 103}},
    {&Rights::set_stop_talvid, {"stop_talvid", 130}},
    {&Rights::set_stop_orvane, {"stop_harven", 52}},
    {&Rights::set_use_mobile_mode, {"linux_standalone_mode", 54}},
};

constexpr macos_row macos_hosts[] = {
    {&Rights::set_setup_obrenn, {"mac_change_obrenn_par", 98}, {"mac_srv_change_obrenn_par", 106}},
    {&Rights::set_setup_scanner, {"change_macos_scan_par", 38}, {"change_macos_srv_scan_par", 57}},
    {&Rights::set_setup_orvane, {"change_macos_mon_par", 41}, {"change_macos_srv_mon_par", 60}},
    {&Rights::set_start_obrenn, {"mac_start_obrenn", 99}, {"mac_srv_start_obrenn", 107}},
    {&Rights::set_start_scanner, {"run_macos_scan", 37}, {"run_macos_srv_scan", 56}},
    {&Rights::set_start_orvane, {"run_macos_mon", 40}, {"run_macos_srv_mon", 59}},
    {&Rights::set_stop_obrenn, {"mac_stop_obrenn", 100}, {"mac_srv_stop_obrenn", 108}},
    {&Rights::set_stop_orvane, {"stop_macos_mon", 42}, {"stop_macos_srv_mon", 61}},
    {&Rights::set_use_mobile_mode, {"macos_standalone_mode", 55}, {"macos_srv_standalone_mode", 62}},
};

bool granted(const server_rights& rights, const server_right& right) {
  const auto it = rights.find(right.number);
  return it == rights.end() || it->second != 0;
}

const server_right& for_family(const unix_row& row, os_family family) {
  switch (family) {
    case os_family::os_freebsd: return row.on_freebsd;
    case os_family::os_solaris: return row.on_solaris;
    default: return row.on_linux;
  }
}

}  // namespace

Rights rights_from_server(os_family family, const server_rights& rights) {
  Rights out;
  for (const auto& row : every_host) (out.*row.set)(granted(rights, row.right));
  switch (family) {
    case os_family::os_linux:
    case os_family::os_freebsd:
    case os_family::os_solaris:
      for (const auto& row : unix_family_rows) (out.*row.set)(granted(rights, for_family(row, family)));
      for (const auto& row : unix_rows) (out.*row.set)(granted(rights, row.right));
      out.set_use_input_divert(out.start_icapd() || out.use_pirrel_milter());
      break;
    case os_family::os_macos:
    case os_family::os_macos_server: {
      const bool server = family == os_family::os_macos_server;
      for (const auto& row : macos_hosts) (out.*row.set)(granted(rights, server ? row.on_macos_server : row.on_macos));
      break;
    }
    case os_family::os_other: break;
  }
  return out;
}

bool rights_equal(const Rights& a, const Rights& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace zv

// Rights from the numbered rights of the server, per host family, and their
// presence-aware equality.

#include "schemas/support/rights.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using zv::os_family;

// Merging lets a later field of the text override an earlier one.
zv::Rights rights_of(const std::string& text) {
  zv::Rights rights;
  EXPECT_TRUE(google::protobuf::TextFormat::MergeFromString(text, &rights)) << text;
  return rights;
}

// Every field a Linux, FreeBSD or Solaris host sets, each granted unless the
// case's text overrides it (a later field in text format wins).
const std::string unix_all_granted =
    "use_mobile_mode: true start_scanner: true setup_scanner: true start_orvane: true stop_orvane: true "
    "setup_orvane: true start_obrenn: true setup_obrenn: true stop_obrenn: true start_kestrin: true "
    "start_nss: true start_icapd: true start_lotus: true use_lotus_antispam: true use_pirrel_antispam: true "
    "use_pirrel_milter: true use_pirrel_spamd: true use_pirrel_rspamd: true use_input_divert: true "
    "start_kerio_control: true start_kerio_connect: true start_talvid: true setup_talvid: true stop_talvid: true ";

const std::string macos_all_granted =
    "start_lotus: true use_lotus_antispam: true use_pirrel_antispam: true setup_obrenn: true setup_scanner: true "
    "setup_orvane: true start_obrenn: true start_scanner: true start_orvane: true stop_obrenn: true "
    "stop_orvane: true use_mobile_mode: true ";

const std::string other_all_granted = "start_lotus: true use_lotus_antispam: true use_pirrel_antispam: true ";

struct rights_case {
  const char* name;
  os_family family;
  zv::server_rights server;
  std::string expected;
};

TEST(RightsFromServer, TableOfHostsAndAnswers) {
  const rights_case cases[] = {
      {"linux, empty map grants everything", os_family::os_linux, {}, unix_all_granted},
      {"freebsd icap off, pirrel on", os_family::os_freebsd, {{111, 0}, {118, 1}},
       unix_all_granted + "start_icapd: false"},
      {"freebsd ignores the linux family rights", os_family::os_freebsd, {{110, 0}, {113, 0}, {117, 0}},
       unix_all_granted},
      {"freebsd pirrel off, icap on", os_family::os_freebsd, {{111, 7}, {118, 0}},
       unix_all_granted + "use_pirrel_milter: false use_pirrel_spamd: false use_pirrel_rspamd: false"},
      {"linux icap and pirrel off: no input divert", os_family::os_linux, {{110, 0}, {117, 0}},
       unix_all_granted +
           "start_icapd: false use_pirrel_milter: false use_pirrel_spamd: false use_pirrel_rspamd: false "
           "use_input_divert: false"},
      {"solaris smb off", os_family::os_solaris, {{115, 0}, {113, 1}}, unix_all_granted + "start_kestrin: false"},
      {"linux standalone and shared rows off", os_family::os_linux,
       {{54, 0}, {101, 0}, {131, 0}, {48, 0}, {51, 0}, {102, 0}, {94, 0}, {93, 0}, {129, 0}, {116, 0}, {47, 0},
        {50, 0}, {103, 0}, {130, 0}, {52, 0}, {95, 0}, {105, 0}, {26, 0}},
       "use_mobile_mode: false setup_obrenn: false setup_talvid: false setup_scanner: false setup_orvane: false "
       "start_obrenn: false start_kerio_connect: false start_kerio_control: false start_talvid: false "
       "start_nss: false start_scanner: false start_orvane: false stop_obrenn: false stop_talvid: false "
       "stop_orvane: false start_lotus: false use_lotus_antispam: false use_pirrel_antispam: false "
       "start_icapd: true start_kestrin: true use_pirrel_milter: true use_pirrel_spamd: true "
       "use_pirrel_rspamd: true use_input_divert: true"},
      {"a large value grants", os_family::os_linux, {{47, 1ull << 63}}, unix_all_granted},
      {"other host: only the three common rows", os_family::os_other, {{47, 0}, {95, 0}},
       other_all_granted + "start_lotus: false"},
      {"macos", os_family::os_macos, {{37, 0}, {56, 1}, {42, 0}, {55, 0}, {110, 0}},
       macos_all_granted + "start_scanner: false stop_orvane: false use_mobile_mode: false"},
      {"macos other rights", os_family::os_macos, {{98, 0}, {38, 0}, {41, 0}, {99, 0}, {40, 0}, {100, 0}},
       macos_all_granted +
           "setup_obrenn: false setup_scanner: false setup_orvane: false start_obrenn: false start_orvane: false "
           "stop_obrenn: false"},
      {"macos server", os_family::os_macos_server, {{37, 0}, {56, 0}, {62, 0}, {55, 1}},
       macos_all_granted + "start_scanner: false use_mobile_mode: false"},
      {"macos server other rights", os_family::os_macos_server,
       {{106, 0}, {57, 0}, {60, 0}, {107, 0}, {59, 0}, {108, 0}, {61, 0}, {98, 1}},
       macos_all_granted +
           "setup_obrenn: false setup_scanner: false setup_orvane: false start_obrenn: false start_orvane: false "
           "stop_obrenn: false stop_orvane: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zv::Rights rights = zv::rights_from_server(c.family, c.server);
    const zv::Rights expected = rights_of(c.expected);
    EXPECT_TRUE(zv::rights_equal(rights, expected)) << rights.ShortDebugString();
    EXPECT_FALSE(rights.has_allow_report());
  }
}

TEST(RightsFromServer, UnixHostsSetEveryFieldButAllowReport) {
  const zv::Rights rights = zv::rights_from_server(os_family::os_linux, {{47, 0}});
  const auto* descriptor = zv::Rights::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    EXPECT_EQ(rights.GetReflection()->HasField(rights, field), field->name() != "allow_report") << field->name();
  }
  // Fields a host does not set read their declared defaults.
  const zv::Rights other = zv::rights_from_server(os_family::os_other, {});
  EXPECT_FALSE(other.has_setup_scanner());
  EXPECT_TRUE(other.setup_scanner());
  EXPECT_FALSE(other.start_scanner());
}

TEST(RightsEqual, TellsAFieldSetToItsDefaultFromAnAbsentOne) {
  zv::Rights absent, set_true, set_false;
  set_true.set_setup_scanner(true);  // the default
  set_false.set_start_scanner(false);
  EXPECT_TRUE(zv::rights_equal(absent, zv::Rights()));
  EXPECT_FALSE(zv::rights_equal(absent, set_true));
  EXPECT_FALSE(zv::rights_equal(absent, set_false));
  EXPECT_FALSE(zv::rights_equal(set_true, set_false));
  zv::Rights copy = set_true;
  EXPECT_TRUE(zv::rights_equal(copy, set_true));
  copy.set_setup_scanner(false);
  EXPECT_FALSE(zv::rights_equal(copy, set_true));
  // Equal rights converted twice compare equal, so a repeated answer writes the cache once.
  EXPECT_TRUE(zv::rights_equal(zv::rights_from_server(os_family::os_freebsd, {{111, 0}}),
                               zv::rights_from_server(os_family::os_freebsd, {{111, 0}})));
}

}  // namespace

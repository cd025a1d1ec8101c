#include "frame/app/rights_names.hpp"

#include "frame/app/start_order.hpp"

// Named by frame/app/startup_link.hpp: programs that include it keep this unit.
namespace frame_startup {
extern const int rights_names_anchor;
const int rights_names_anchor = 0;
}  // namespace frame_startup

namespace rights::values {

namespace {

const struct {
    uint32_t number;
    const char* name;
} known_rights[] = {
        {1, "run_scanner"},
        {2, "run_orvane_nt"},
        {4, "change_scanner_par"},
        {5, "change_orvane_nt_par"},
        {7, "run_orvane_mail"},
        {8, "change_orvane_mail_par"},
        {9, "stop_orvane_nt"},
        {10, "stop_orvane_mail"},
        {11, "create_local_schedule"},
        {12, "obsolete_rights_change_local_policy"},
        {13, "change_agent_settings"},
        {15, "mobility"},
        {16, "run_orvane_srv"},
        {17, "change_orvane_srv_par"},
        {18, "stop_orvane_srv"},
        {19, "start_obrenn"},
        {20, "stop_obrenn"},
        {21, "change_obrenn_par"},
        {22, "start_zvprotection"},
        {23, "stop_zvprotection"},
        {24, "change_zvprotection_par"},
        {26, "run_antispam"},
        {27, "pause_zvprotection"},
        {28, "start_outlook"},
        {29, "stop_outlook"},
        {30, "change_outlook_par"},
        {31, "change_lotus_par"},
        {37, "run_macos_scan"},
        {38, "change_macos_scan_par"},
        {39, "stop_macos_scan"},
        {40, "run_macos_mon"},
        {41, "change_macos_mon_par"},
        {42, "stop_macos_mon"},
        {43, "change_exchange_par"},
        {44, "change_sysprotection"},
        {47, "run_linux_scan"},
        {48, "change_linux_scan_par"},
        {49, "stop_linux_scan"},
        {50, "run_harven"},
        {51, "change_harven_par"},
        {52, "stop_harven"},
        {53, "uninstall"},
        {54, "linux_standalone_mode"},
        {55, "macos_standalone_mode"},
        {56, "run_macos_srv_scan"},
        {57, "change_macos_srv_scan_par"},
        {58, "stop_macos_srv_scan"},
        {59, "run_macos_srv_mon"},
        {60, "change_macos_srv_mon_par"},
        {61, "stop_macos_srv_mon"},
        {62, "macos_srv_standalone_mode"},
        {63, "linux_pirrel_local_wmi"},
        {64, "linux_icapd_local_wmi"},
        {65, "linux_samba_local_wmi"},
        {66, "freebsd_pirrel_local_wmi"},
        {67, "freebsd_icapd_local_wmi"},
        {68, "freebsd_samba_local_wmi"},
        {69, "solaris_pirrel_local_wmi"},
        {70, "solaris_icapd_local_wmi"},
        {71, "solaris_samba_local_wmi"},
        {72, "android_change_scanner_par"},
        {73, "android_change_orvane_par"},
        {74, "android_stop_orvane"},
        {75, "android_change_antispam_par"},
        {76, "android_change_antitheft_par"},
        {77, "android_change_appfilter_par"},
        {78, "android_change_general_par"},
        {80, "android_mobility"},
        {82, "android_change_cloud_par"},
        {83, "run_exchange"},
        {85, "uninstall_scanner"},
        {86, "uninstall_mail"},
        {87, "uninstall_obrenn"},
        {88, "uninstall_zvprotection"},
        {89, "uninstall_antispam"},
        {90, "uninstall_outlook"},
        {91, "uninstall_firewall"},
        {92, "uninstall_orvane"},
        {93, "run_kerio_control"},
        {94, "run_kerio_connect"},
        {95, "run_lotusserver"},
        {96, "start_sysprotection"},
        {97, "stop_sysprotection"},
        {98, "mac_change_obrenn_par"},
        {99, "mac_start_obrenn"},
        {100, "mac_stop_obrenn"},
        {101, "linux_change_obrenn_par"},
        {102, "linux_start_obrenn"},
        {103, "linux_stop_obrenn"},
        {104, "android_start"},
        {105, "run_lotus_antispam"},
        {106, "mac_srv_change_obrenn_par"},
        {107, "mac_srv_start_obrenn"},
        {108, "mac_srv_stop_obrenn"},
        {109, "android_stop"},
        {110, "linux_run_icap"},
        {111, "freebsd_run_icap"},
        {112, "solaris_run_icap"},
        {113, "linux_run_smb"},
        {114, "freebsd_run_smb"},
        {115, "solaris_run_smb"},
        {116, "linux_run_nss"},
        {117, "linux_run_pirrel"},
        {118, "freebsd_run_pirrel"},
        {119, "solaris_run_pirrel"},
        {120, "freebsd_standalone_mode"},
        {121, "solaris_standalone_mode"},
        {122, "run_sharepoint"},
        {124, "change_firewall_par"},
        {125, "change_netfilter_par"},
        {126, "run_firewall"},
        {127, "stop_firewall"},
        {128, "run_appcontrol"},
        {129, "run_talvid"},
        {130, "stop_talvid"},
        {131, "change_talvid_par"},
        {132, "run_mesh_client"},
};

}  // namespace

names_t::names_t()
{
    for (const auto& right : known_rights)
        insert(right.number, runtime::lstr_t(right.name));
}

void names_t::insert(uint32_t number, runtime::lstr_t name) { names_.try_emplace(number, name); }

const runtime::lstr_t* names_t::find(uint32_t number) const
{
    const auto it = names_.find(number);
    return it == names_.end() ? nullptr : &it->second;
}

__attribute__((init_priority(ZV_START_RIGHTS_NAMES))) const names_t names;

std::string name_of(uint32_t number)
{
    if (const runtime::lstr_t* name = names.find(number))
        return std::string(name->ptr, name->len);
    return "#" + std::to_string(number);
}

}  // namespace rights::values

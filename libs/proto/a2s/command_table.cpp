#include "proto/a2s/command_table.hpp"

#include "runtime/errors/exceptions.hpp"

namespace network::proto::a2s {

namespace {

constexpr proto_version_t always{0, 0};
constexpr proto_version_t never{UINT32_MAX, UINT32_MAX};
constexpr const char* none = nullptr;  // no answer
constexpr const char* any = "";        // an answer of any name
constexpr bool idle = true;

// clang-format off
constexpr command_row_t rows[] = {
    // word                     answer            refusal         idle   lane from      below
    {"GETCONFIG",               "CONFIG",         "",             false, 0, always,   never},
    {"GETPERUSERCFG",           "PERUSERCFG",     "",             false, 0, {3, 50},  never},
    {"GETPROFILECFG",           "PROFILECFG",     "",             false, 0, {3, 50},  never},
    {"GETRIGHTS",               "RIGHTS",         "",             false, 0, always,   never},
    {"GETINSTALL",              "INSTALLLIST",    "",             false, 0, always,   never},
    {"GETMYSCHEDULE",           "SCHEDULE",       "",             false, 0, always,   never},
    {"SAVECONFIG",              "CONFIGACCEPTED", "",             false, 0, always,   never},
    {"SAVECONFIGDIFF",          "CONFIGACCEPTED", "",             false, 0, always,   never},
    {"GETPRODUCTSMETA",         "PRODUCTSMETA",   "",             false, 0, always,   never},
    {"GETTIME",                 "TIME",           "",             false, 0, always,   never},
    {"SIGNCERT",                "SIGNEDCERT",     "",             false, 0, {3, 62},  never},
    {"BEGIN",                   "ACCEPTED",       "NORUN",        false, 0, always,   never},
    {"END",                     "ACCEPTED",       "NORUN",        false, 0, always,   never},
    {"VIRUS",                   "ACCEPTED",       "NOINFECTION",  false, 0, always,   never},
    {"HIPSEVENT",               "ACCEPTED",       "NOINFECTION",  false, 0, {3, 12},  never},
    {"JOBEXECUTED",             any,              "NOAJOBTRACK",  false, 0, always,   never},
    {"STATISTICS",              "ACCEPTED",       "NOSCANSTAT",   false, 0, always,   never},
    {"ISCANSTATE",              none,             "NOISCAN",      idle,  0, always,   never},
    {"ISCANSTAT",               none,             "NOISCAN",      idle,  0, always,   never},
    {"CSTART",                  none,             "NORUN",        idle,  0, always,   never},
    {"CEND",                    none,             "NORUN",        idle,  0, always,   never},
    {"PRODUCTSTATUS",           none,             "",             idle,  0, always,   never},
    {"ANF_STATE",               none,             "",             idle,  0, always,   never},
    {"AGENTSTATUS",             none,             "",             idle,  0, always,   never},
    {"VIRUSBASES",              none,             "",             idle,  0, always,   never},
    {"BASESTATUS",              none,             "",             idle,  0, always,   never},
    {"INSTALLED",               none,             "NOCOMPONENTS", false, 0, always,   never},
    {"MODULES",                 none,             "NOMODULES",    false, 0, always,   never},
    {"USERLOGON",               none,             "NOUSERLOGON",  idle,  0, always,   never},
    {"GEOLOCATION",             none,             "",             idle,  0, always,   never},
    {"FLATENV",                 none,             "",             idle,  0, always,   never},
    {"FILESYSTEMS",             none,             "",             idle,  0, always,   never},
    {"STATIONLINK",             none,             "",             false, 0, {3, 62},  never},
    {"REBOOTSTATUS",            none,             "",             false, 0, {3, 1},   {3, 60}},
    {"DEINSTALLED",             none,             "",             idle,  0, always,   never},
    {"OFFLINEDONE",             none,             "",             false, 0, always,   never},
    {"ADMINMESSAGE_ACCEPTED",   none,             "",             false, 0, always,   never},
    {"MESSAGERECEIVED",         none,             "",             false, 0, always,   never},
    {"NETINSTIDCHECK",          none,             "",             false, 0, always,   never},
    {"NETINSTID",               none,             "",             false, 0, always,   never},
    {"SYSINFORC",               "ACCEPTED",       "",             false, 0, {3, 62},  never},
    {"ARQ_UPDATE",              any,              "",             false, 1, always,   never},
    {"QFILE",                   none,             "NOQUARANTINE", idle,  0, always,   never},
    {"QCHANGE",                 "QCHANGEACK",     "NOQUARANTINE", false, 0, always,   never},
    {"QRESCANRESULT",           none,             "NOQUARANTINE", idle,  0, always,   never},
    {"QRESCANSTARTED",          none,             "NOQUARANTINE", idle,  0, always,   never},
    {"QRESCANFINISHED",         none,             "NOQUARANTINE", idle,  0, always,   never},
    {"QSYNCCHECK",              none,             "NOQUARANTINE", idle,  0, always,   never},
    {"QCLEANACK",               none,             "NOQUARANTINE", false, 0, always,   never},
    {"QRESTOREACK",             none,             "NOQUARANTINE", false, 0, always,   never},
    {"OSDEVICES",               none,             "NODEVICES",    idle,  0, always,   never},
    {"OSDEVGROUPS",             none,             "NODEVICES",    idle,  0, always,   never},
    {"DEVICEBLOCKED",           none,             "",             idle,  0, always,   never},
    {"APPCTLEVENT",             "ACCEPTED",       "NOAPPCTLSTAT", false, 0, {3, 50},  never},
    {"APPCTLBASEREADY",         none,             "",             false, 0, always,   never},
};
// clang-format on

bool at_least(uint32_t major, uint32_t minor, const proto_version_t& v)
{
    return major > v.major || (major == v.major && minor >= v.minor);
}

}  // namespace

std::span<const command_row_t> command_rows() { return rows; }

const command_row_t& command_row(std::string_view word)
{
    for (const command_row_t& row : rows)
        if (word == row.word)
            return row;
    ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "agent command word in the table");
}

bool takes_version(const command_row_t& row, uint32_t major, uint32_t minor)
{
    return at_least(major, minor, row.from) && !at_least(major, minor, row.below);
}

}  // namespace network::proto::a2s

#include "agent/conf/rights_holder.hpp"

#include <array>

namespace qe::conf {

namespace {

struct right_row_t {
    int field;
    unsigned right;
    unsigned other_right;  // 0: none; either grants
};

constexpr std::array<right_row_t, 24> conversion{{
    {zv::Rights::kUseMobileModeFieldNumber, 94, 0},      {zv::Rights::kAllowReportFieldNumber, 129, 0},
    {zv::Rights::kStartScannerFieldNumber, 54, 0},       {zv::Rights::kStartOrvaneFieldNumber, 47, 0},
    {zv::Rights::kStopOrvaneFieldNumber, 50, 0},         {zv::Rights::kSetupOrvaneFieldNumber, 102, 0},
    {zv::Rights::kStartObrennFieldNumber, 114, 0},       {zv::Rights::kSetupObrennFieldNumber, 116, 0},
    {zv::Rights::kStopObrennFieldNumber, 111, 0},        {zv::Rights::kStartKestrinFieldNumber, 95, 0},
    {zv::Rights::kStartNssFieldNumber, 105, 0},          {zv::Rights::kStartIcapdFieldNumber, 26, 0},
    {zv::Rights::kStartLotusFieldNumber, 118, 0},        {zv::Rights::kUseLotusAntispamFieldNumber, 118, 0},
    {zv::Rights::kUsePirrelAntispamFieldNumber, 118, 0}, {zv::Rights::kUsePirrelMilterFieldNumber, 111, 118},
    {zv::Rights::kUsePirrelSpamdFieldNumber, 93, 0},     {zv::Rights::kUsePirrelRspamdFieldNumber, 48, 0},
    {zv::Rights::kUseInputDivertFieldNumber, 52, 0},     {zv::Rights::kStartKerioControlFieldNumber, 51, 0},
    {zv::Rights::kStartKerioConnectFieldNumber, 101, 0}, {zv::Rights::kStartTalvidFieldNumber, 103, 0},
    {zv::Rights::kSetupTalvidFieldNumber, 131, 0},       {zv::Rights::kStopTalvidFieldNumber, 130, 0},
}};

}  // namespace

bool rights_holder_t::has_right(const rights::rights_t& table, unsigned number)
{
    const auto found = table.values().find(number);
    return found != table.values().end() && found->second != 0;
}

void rights_holder_t::set_rights(const rights::rights_t& table)
{
    zv::Rights converted;
    const auto& descriptor = *converted.GetDescriptor();
    const auto& reflection = *converted.GetReflection();
    for (const auto& row : conversion) {
        const bool granted = has_right(table, row.right) || (row.other_right && has_right(table, row.other_right));
        reflection.SetBool(&converted, descriptor.FindFieldByNumber(row.field), granted);
    }
    if (!rights)
        rights.emplace();
    rights->CopyFrom(converted);
    manager.on_rights(*rights);
}

bool may_setup_talvid(const zv::Rights* persisted)
{
    return persisted && persisted->has_setup_talvid() && persisted->setup_talvid();
}

bool may_stop_talvid(const zv::Rights* persisted)
{
    return persisted && persisted->has_stop_talvid() && persisted->stop_talvid();
}

}  // namespace qe::conf

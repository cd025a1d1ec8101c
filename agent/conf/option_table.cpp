#include "agent/conf/option_table.hpp"

#include <initializer_list>
#include <vector>

#include "agent/conf/rule_set_options.hpp"
#include "proto/cfg/config.hpp"

namespace qe::conf {

namespace {

using enum value_kind_t;

constexpr bool list = true;

// One option: `remote` null keeps the local key name; a rule set carries the
// rule-set validator.
struct row_t {
    const char* local;
    value_kind_t kind = plain;
    bool list = false;
    const char* remote = nullptr;
    bool rule_set = false;
};
using rows_t = std::vector<row_t>;

rows_t join(std::initializer_list<rows_t> parts)
{
    rows_t out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct section_t {
    zv::Application app;
    const char* local;
    const char* remote;
    rows_t rows;
    // Registered after the rows (and the share patterns).
    zv::LexMap (*codec)(const network::proto::cfg::config_t&) = nullptr;
    bool share_patterns = false;
};

// The web-category switches of the two web filters.
const rows_t block_rows = {
    {"BlockAdultContent"},
    {"BlockAdware"},
    {"BlockAnonymizers"},
    {"BlockChats"},
    {"BlockCryptocurrencyMiningPools", plain, false, "BlockMiners"},
    {"BlockDialers"},
    {"BlockDrugs"},
    {"BlockDueToCopyrightNotice"},
    {"BlockFreeEmail"},
    {"BlockGambling"},
    {"BlockHacktools"},
    {"BlockInfectionSource"},
    {"BlockJobs", plain, false, "BlockEmploymentWebsites"},
    {"BlockJokes"},
    {"BlockKnownVirus"},
    {"BlockNotRecommended"},
    {"BlockObsceneLanguage"},
    {"BlockOnlineGames"},
    {"BlockRiskware"},
    {"BlockSocialNetworks"},
    {"BlockSuspicious"},
    {"BlockTerrorism"},
    {"BlockUnchecked"},
    {"BlockViolence"},
    {"BlockWeapons"},
};

// The actions of the file scanners by kind of threat.
const rows_t on_threat_rows = {
    {"OnAdware"}, {"OnDialers"},    {"OnHacktools"}, {"OnIncurable"},
    {"OnJokes"},  {"OnKnownVirus"}, {"OnRiskware"},  {"OnSuspicious"},
};

// The per-share keys of Kestrin, "Share.<share>.<key>".
const rows_t share_rows = join({
    {{"AlertFiles"},
     {"ArchiveMaxLevel"},
     {"BlockOnError"},
     {"ContainerMaxLevel"},
     {"ExcludedPath", absolute_path, list},
     {"HeuristicAnalysis"},
     {"IncludedPath", absolute_path, list},
     {"MailMaxLevel"},
     {"MaxCompressionRatio"}},
    on_threat_rows,
    {{"PackerMaxLevel"}, {"ScanTimeout", interval}},
});

const section_t sections[] = {
    {zv::APP_CONFIGD,
     "Root",
     "Root",
     {{"AdminSocketPath", absolute_path},
      {"DefaultLogLevel"},
      {"Log"},
      {"LogLevel"},
      {"PublicSocketPath", absolute_path},
      {"RunDir", absolute_path},
      {"TempDir", absolute_path},
      {"VersionDir", absolute_path}}},
    {zv::APP_LUMBRA,
     "Lumbra",
     "Lumbra",
     {{"DebugCache"},
      {"DebugClientIpc"},
      {"DebugFlowScan"},
      {"DebugScan"},
      {"Log"},
      {"LogLevel"},
      {"MaxCacheSize", size},
      {"RescanInterval", interval}}},
    {zv::APP_KORVEL,
     "Korvel",
     "Korvel",
     {{"FixedSocketPath", absolute_path}, {"Log"}, {"LogLevel"}, {"MaxForks"}, {"WatchdogInterval", interval}}},
    {zv::APP_SOLLET, "Sollet", "Obrenn",
     join({{{"ArchiveMaxLevel"}, {"Blacklist", plain, list}},
           block_rows,
           {{"ContainerMaxLevel"},
            {"HeuristicAnalysis"},
            {"InspectHttp", plain, false, "HttpCheckContent"},
            {"InspectPop3", plain, false, "Pop3CheckContent"},
            {"InspectSmtp", plain, false, "SmtpCheckContent"},
            {"MailMaxLevel"},
            {"MaxCompressionRatio"},
            {"OutputDivertEnable", plain, false, "StartObrenn"},
            {"PackerMaxLevel"},
            {"ScanTimeout", interval},
            {"Whitelist", plain, list}}})},
    {zv::APP_AMBLET, "Amblet", "Amblet",
     join({{{"AutoApplying"}, {"CheckArchives"}, {"CheckEmails"}, {"ExcludedPath", absolute_path, list}},
           on_threat_rows,
           {{"ScanTimeout", interval}}})},
    {zv::APP_HARVEN, "Harven", "Harven",
     join({{{"ArchiveMaxLevel"},
            {"ContainerMaxLevel"},
            {"ExcludedPath", absolute_path, list},
            {"ExcludedProc", absolute_path, list},
            {"HeuristicAnalysis"},
            {"Log"},
            {"LogLevel"},
            {"MailMaxLevel"},
            {"MaxCompressionRatio"},
            {"Mode"}},
           on_threat_rows,
           {{"PackerMaxLevel"}, {"ScanTimeout", interval}, {"Start"}}})},
    {zv::APP_ICAPD, "ICAPD", "ICAPD",
     join({{{"AdList", plain, list}, {"AllowEarlyResponse"}, {"ArchiveMaxLevel"}, {"Blacklist", plain, list}},
           block_rows,
           {{"ContainerMaxLevel"},
            {"HeuristicAnalysis"},
            {"ListenAddress"},
            {"Log"},
            {"LogLevel"},
            {"MailMaxLevel"},
            {"MaxCompressionRatio"},
            {"PackerMaxLevel"},
            {"RuleSet0", plain, list, "RuleSet", true},
            {"RunAsUser"},
            {"ScanTimeout"},  // plain here: the value passes unchanged both ways
            {"Start"},
            {"Use204"},
            {"UsePreview"},
            {"Whitelist", plain, list}}}),
     decode_icapd_rule_set_section},
    {zv::APP_KESTRIN, "Kestrin", "Kestrin",
     join({{{"ActionDelay", interval},
            {"AlertFiles"},
            {"ArchiveMaxLevel"},
            {"BlockOnError"},
            {"ContainerMaxLevel"},
            {"ExcludedPath", plain, list},
            {"HeuristicAnalysis"},
            {"IncludedPath", plain, list},
            {"Log"},
            {"LogLevel"},
            {"MailMaxLevel"},
            {"MaxCacheSize"},  // plain here, unlike Lumbra's
            {"MaxCompressionRatio"}},
           on_threat_rows,
           {{"PackerMaxLevel"}, {"SambaChrootDir"}, {"ScanTimeout", interval}, {"SmbSocketPath"}, {"Start"}}}),
     decode_smb_shares, true},
    {zv::APP_LINUX_NSS,
     "NSS",
     "NSS",
     {{"ArchiveMaxLevel"},
      {"ContainerMaxLevel"},
      {"ExcludedPath", plain, list},
      {"HeuristicAnalysis"},
      {"IncludedPath", plain, list},
      {"Log"},
      {"LogLevel"},
      {"LogProtocol"},
      {"MailMaxLevel"},
      {"MaxCompressionRatio"},
      {"OnAdware"},
      {"OnDialers"},
      {"OnError"},
      {"OnHacktools"},
      {"OnIncurable"},
      {"OnJokes"},
      {"OnKnownVirus"},
      {"OnRiskware"},
      {"OnSuspicious"},
      {"PackerMaxLevel"},
      {"ProtectedVolumes"},
      {"ScanTimeout", interval},
      {"Start"}}},
    {zv::APP_PIRREL,
     "Pirrel",
     "Pirrel",
     {{"LogLevel"},
      {"Log"},
      {"FixedSocketPath", absolute_path},
      {"ReportLanguages", plain, list},
      {"RepackPassword"},
      {"TemplateContacts"},
      {"RunAsUser"},
      {"DnsResolverConfPath", absolute_path},
      {"ScanTimeout", interval, false, "MilterScanTimeout"},
      {"HeuristicAnalysis", plain, false, "MilterHeuristicAnalysis"},
      {"PackerMaxLevel", plain, false, "MilterPackerMaxLevel"},
      {"ArchiveMaxLevel", plain, false, "MilterArchiveMaxLevel"},
      {"MailMaxLevel", plain, false, "MilterMailMaxLevel"},
      {"ContainerMaxLevel", plain, false, "MilterContainerMaxLevel"},
      {"MaxCompressionRatio", plain, false, "MilterMaxCompressionRatio"},
      {"MilterSocket"},
      {"MilterRuleSet0", plain, list, "MilterRuleSet", true},
      {"SpamdSocket"},
      {"SpamdRuleSet0", plain, list, "SpamdRuleSet", true},
      {"RspamdSocket"},
      {"RspamdRuleSet0", plain, list, "RspamdRuleSet", true}},
     decode_rule_set_section},
};

void add_section(options_store_t& store, const section_t& section)
{
    for (const row_t& row : section.rows) {
        const option_key_t local{section.local, row.local};
        const option_key_t remote{section.remote, row.remote ? row.remote : row.local};
        option_t::validator_t validator;
        if (row.rule_set)
            validator = validate_rule_set;
        add_validated_option(store, section.app, local, remote, row.kind, row.list, std::move(validator));
    }
    if (section.share_patterns)
        for (const row_t& row : share_rows)
            add_typed_pattern_option(store, section.app, make_share_key_pattern(row.local), row.kind, row.list);
    if (section.codec)
        store.add_section_codec(section.local, section.codec);
}

}  // namespace

std::unique_ptr<options_store_t> options_store_factory_t::create_options_store(const qe_server_traits_t&)
{
    return create_options_store();
}

std::unique_ptr<options_store_t> options_store_factory_t::create_options_store()
{
    auto store = std::make_unique<options_store_t>();
    for (const section_t& section : sections)
        add_section(*store, section);
    return store;
}

}  // namespace qe::conf

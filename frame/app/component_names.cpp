#include "frame/app/component_names.hpp"

#include "frame/app/start_order.hpp"

// Named by frame/app/startup_link.hpp: programs that include it keep this unit.
namespace frame_startup {
extern const int component_names_anchor;
const int component_names_anchor = 0;
}  // namespace frame_startup

__attribute__((init_priority(ZV_START_COMPONENT_NAMES))) const component_names_t component_names = {
    {zv::APP_KORVEL, "Korvel"},
    {zv::APP_LUMBRA, "Lumbra"},
    {zv::APP_AMBLET, "Amblet"},
    {zv::APP_HARVEN, "Harven"},
    {zv::APP_SOLLET, "Sollet"},
    {zv::APP_BREVAN, "Brevan"},
    {zv::APP_EBBRIN, "Ebbrin"},
    {zv::APP_YASTREL, "Yastrel"},
    {zv::APP_PELLUN, "Pellun"},
    {zv::APP_CONFIGD, "Root"},
    {zv::APP_UPDATE, "Update"},
    {zv::APP_SARVEL, "Sarvel"},
    {zv::APP_HTTPD, "HTTPD"},
    {zv::APP_SNMPD, "SNMPD"},
    {zv::APP_CLAMD, "ClamD"},
    {zv::APP_ICAPD, "ICAPD"},
    {zv::APP_KESTRIN, "Kestrin"},
    {zv::APP_OBRENN, "Obrenn"},
    {zv::APP_PIRREL, "Pirrel"},
    {zv::APP_YARREL, "Yarrel"},
    {zv::APP_RENDAW, "Rendaw"},
    {zv::APP_LINUX_NSS, "NSS"},
    {zv::APP_QEAGENT, "QEAgent"},
    {zv::APP_TALVID, "Talvid"},
    {zv::APP_ULVANE, "Ulvane"},
    {zv::APP_TARQUEL, "Tarquel"},
    {zv::APP_ANTISPAM, "Antispam"},
    {zv::APP_TAMSEL, "Tamsel"},
    {zv::APP_CORBINE, "Corbine"},
    {zv::APP_ZINDRA, "Zindra"},
    {zv::APP_LINUX_SESSION, "Session"},
    {zv::APP_DELLOW, "Dellow"},
};

namespace qe::utils {

bool get_component_name(zv::Application id, std::string& name)
{
    for (const auto& [row_id, row_name] : component_names)
        if (row_id == id) {
            name = row_name;
            return true;
        }
    return false;
}

bool get_component_id(const std::string& name, zv::Application& id)
{
    for (const auto& [row_id, row_name] : component_names)
        if (row_name == name) {
            id = row_id;
            return true;
        }
    return false;
}

}  // namespace qe::utils

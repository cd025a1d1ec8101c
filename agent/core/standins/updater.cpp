#include "agent/core/standins/updater.hpp"

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"

namespace qe::update {

std::shared_ptr<updater_t> updater_t::create(qe_inventory_t& owner) { return std::make_shared<updater_t>(owner); }

void updater_t::reconfigure(bool) {}

void updater_t::connect_signals()
{
    owner_.get_configd_tie().signal_update_permission.connect(
        [this](const zv::UpdateInfo& info) { on_update_info(info); });
}

}  // namespace qe::update

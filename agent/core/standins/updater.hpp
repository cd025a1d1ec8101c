#pragma once
// Stand-in for the updater until its own module lands: takes the update
// permission of the configuration daemon and nothing else.
//
// Lives on the io thread; owned by the service owner.

#include "proto/a2s/server_command_decoders.hpp"
#include "schemas/update.pb.h"

#include <boost/signals2/signal.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class qe_inventory_t;

namespace qe::update {

class updater_t {
public:
    static std::shared_ptr<updater_t> create(qe_inventory_t& owner);
    explicit updater_t(qe_inventory_t& owner) : owner_(owner) {}

    void reconfigure(bool first);
    void connect_signals();
    // Keeps the daemon's permission, then raises signal_update_permission.
    void on_update_info(const zv::UpdateInfo& info)
    {
        update_info_ = info;
        signal_update_permission();
    }
    // Nothing is fetched before the real updater lands: every forced update
    // is refused.
    bool force_update(network::proto::a2s::update_mode_t) { return false; }
    void on_update_offered(const std::string&, unsigned long long, int,
                           std::vector<network::proto::a2s::file_state_t>&) {}

    const std::optional<zv::UpdateInfo>& update_info() const { return update_info_; }

    boost::signals2::signal<void()> signal_update_permission;

private:
    qe_inventory_t& owner_;
    std::optional<zv::UpdateInfo> update_info_;
};

}  // namespace qe::update

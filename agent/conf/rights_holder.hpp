#pragma once
// The station's rights as the server grants them (numbered rights) turned
// into the typed message the configuration daemon and the components read.
// Lives in the configuration manager; used on the io thread inside the
// handler of the connector's rights signal.

#include <optional>

#include "proto/c2s/rights.hpp"
#include "schemas/keyinfo.pb.h"

namespace qe::conf {

// Receives every conversion; implemented by the configuration manager.
class rights_listener_t {
public:
    virtual void on_rights(const zv::Rights& rights) = 0;

protected:
    ~rights_listener_t() = default;
};

class rights_holder_t {
public:
    explicit rights_holder_t(rights_listener_t& manager) : manager(manager) {}

    // Granted: the table holds the number with a value other than 0.
    static bool has_right(const rights::rights_t& table, unsigned number);

    // Converts (every field of the table set, granted or not), keeps the
    // result and hands it on; the listener's exceptions reach the caller.
    void set_rights(const rights::rights_t& table);

    const std::optional<zv::Rights>& get_rights() const { return rights; }

private:
    rights_listener_t& manager;
    std::optional<zv::Rights> rights;
};

// Whether the persisted rights let the local side change or stop Talvid:
// only a field the server set to true grants; no rights, or a field left at
// its schema default, refuse.
bool may_setup_talvid(const zv::Rights* persisted);
bool may_stop_talvid(const zv::Rights* persisted);

}  // namespace qe::conf

#pragma once
// The option table of the enterprise configuration: which server option
// belongs to which local component option, with its value kind, list flag
// and validator; the per-share key patterns of Kestrin; three section codecs.

#include <memory>

#include "agent/conf/conf_links.hpp"
#include "agent/conf/options_store.hpp"

namespace qe::conf {

class options_store_factory_t {
public:
    // Every server and host get the same table: the traits are not read.
    // Throws only what allocation throws.
    static std::unique_ptr<options_store_t> create_options_store(const qe_server_traits_t& traits);
    static std::unique_ptr<options_store_t> create_options_store();
};

}  // namespace qe::conf

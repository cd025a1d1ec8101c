#pragma once
// An update component: one set of product files (a directory of databases or
// one library file) that the updater keeps current. It knows its configured
// path, the names that belong to it (its mask), the file list of the last
// committed update and what is on disk now, and describes an update as
// install items for the configuration daemon; it never changes a file itself
// except to remove a non-regular entry from its directory.
//
// Owned by its product. `verify` and `start_update` run on the product's
// worker thread (the directory scan is an interruption point), everything
// else on the io thread; the product never runs two of them at once, but
// `reconfigure` may come while one runs: each job keeps the mask and path it
// started with.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/update/file_state.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/install.pb.h"
#include "schemas/qeagent_config.pb.h"

namespace qe::update {

class component_t {
public:
    virtual ~component_t() = default;

    virtual std::string name() const = 0;
    // Rebuilds the mask and takes the path; true when the path changed.
    virtual bool reconfigure(const zv::QEAgentConfig& config) = 0;
    virtual void serialize(qe::cache::ComponentState& state) const = 0;
    virtual void deserialize(const qe::cache::ComponentState& state) = 0;
    virtual bool is_configured() const = 0;
    // The names of the committed files, as the update cache holds them; none
    // while unconfigured (what `serialize` keeps).
    virtual std::vector<std::string> committed_names() const = 0;
    // Whether the files on disk match the committed list; EC_BAD_CONFIG when
    // they cannot be read.
    virtual bool verify() = 0;
    // Records what is on disk now (EC_BAD_CONFIG when it cannot be read).
    virtual void start_update() = 0;
    // Marks in `needed` ('1') the offered files to download for this
    // component and appends its install items to `request`.
    virtual void propose_update(const std::vector<file_state_t>& offered, std::vector<char>& needed,
                                zv::InstallRequest& request) = 0;
    virtual void rollback() = 0;
    virtual void commit() = 0;
};

struct component_factory_t {
    static std::shared_ptr<component_t> create_zvs();
    static std::shared_ptr<component_t> create_engine();
    static std::shared_ptr<component_t> create_antispam_core();
    static std::shared_ptr<component_t> create_vdb();
    static std::shared_ptr<component_t> create_antispam();
};

// The names of a component: an optional directory part (ending in '/'),
// then the key (any text ending in the fixed part), then an optional
// ".lzma". Of several readings the longest directory part wins, then the
// longest key. No CR or LF outside the fixed part. Linear in the name's
// length times the fixed part's.
class file_mask_t {
public:
    file_mask_t() = default;  // matches nothing
    explicit file_mask_t(std::string fixed_part) : fixed_(std::move(fixed_part)), valid_(true) {}

    bool matches(const std::string& name) const { return key(name).has_value(); }
    std::optional<std::string> key(const std::string& name) const;

private:
    std::string fixed_;
    bool valid_ = false;
};

// The ordering of file records: by key (names outside the mask last), then
// by content (size, then digest as bytes).
class file_order_t {
public:
    file_order_t(file_mask_t mask, bool by_key, bool by_content)
        : mask_(std::move(mask)), by_key_(by_key), by_content_(by_content)
    {
    }
    bool operator()(const file_state_t& a, const file_state_t& b) const;

private:
    file_mask_t mask_;
    bool by_key_, by_content_;
};

// Drops from `to_remove` every path that an item of `to_place` installs: a
// file that is placed must never be removed by the same installation.
void keep_placed_files(zv::InstallRequest& request);

}  // namespace qe::update

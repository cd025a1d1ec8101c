#pragma once
// The dictionary between the server's options (remote keys) and the local
// components' options (local keys): per option both keys, the value kind,
// the list flag and an optional validator of the server's values; key
// patterns for the families whose names carry a variable part; section
// codecs that give a local section its first content. Filled once by the
// option table, then only read (on the io thread).

#include <boost/xpressive/basic_regex.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "agent/base/value_codecs.hpp"
#include "schemas/application.pb.h"
#include "schemas/lexmap.pb.h"

namespace network::proto::cfg {
class config_t;
}

namespace qe::conf {

// Case-sensitive; ordered by section, then name; printed "section.name".
struct option_key_t {
    std::string section;
    std::string name;

    auto operator<=>(const option_key_t&) const = default;
    std::string to_string() const { return section + "." + name; }
};

struct option_t {
    using validator_t = std::function<bool(const std::list<std::string>&)>;

    option_t() = default;
    option_t(zv::Application app, option_key_t local, option_key_t remote, value_kind_t kind = value_kind_t::plain,
             bool is_list = false, validator_t validator = {});

    // Server values, in order, appended as items of `out`. False (after an
    // Error line) for a second value of a single-value option, a value that
    // holds CR, LF or NUL (it would add lines to the component's ini file),
    // or any other failure; the caller drops `out` then.
    bool to_local(const std::list<std::string>& values, zv::LexValue& out) const;
    // Local items appended to `out` in server form; false (after an Error
    // line) for a second item of a single-value option or any other failure.
    bool to_remote(const zv::LexValue& value, std::list<std::string>& out) const;

    zv::Application app = zv::Application(0);
    option_key_t local;
    option_key_t remote;
    value_kind_t kind = value_kind_t::plain;
    uint32_t is_list = 0;
    validator_t validator;
    // Its values never reach a log line ("***"); set for secret-like key names.
    bool secret = false;
};

// A section (exact) and an expression over the whole key name; an empty
// expression matches nothing.
struct key_pattern_t {
    std::string section;
    boost::xpressive::sregex expression;

    bool matches(const option_key_t& key) const;
};

// One key pattern serves both directions: local key = remote key.
struct option_pattern_t {
    zv::Application app = zv::Application(0);
    key_pattern_t pattern;
    value_kind_t kind = value_kind_t::plain;
    uint32_t is_list = 0;
};

using section_codec_t = std::function<zv::LexMap(const network::proto::cfg::config_t&)>;

// True for key names whose values must stay out of logs (password-like).
bool secret_option_name(const std::string& name);

// Every value bound for a component's ini file: CR and LF would start a new
// line of it, NUL would cut it. Throws EC_INVALID_OPTION_VALUE "line break or
// NUL in value" for one that holds any.
void refuse_line_breaks(const std::string& value);

class options_store_t {
public:
    options_store_t() = default;
    options_store_t(const options_store_t&) = delete;
    options_store_t& operator=(const options_store_t&) = delete;

    // Throws system_error EC_INVALID_STATE "options store" when either key is
    // taken or matches a pattern; the store is unchanged then.
    void add(const option_t& option);
    bool contains_local(const option_key_t& key) const;
    bool contains_remote(const option_key_t& key) const;
    // An exact entry first, then the patterns in registration order; `out`
    // is untouched when nothing is found.
    bool find_by_local(const option_key_t& key, option_t& out) const;
    bool find_by_remote(const option_key_t& key, option_t& out) const;
    // A later codec of the same name replaces the earlier.
    void add_section_codec(const std::string& section, section_codec_t codec);
    void add_pattern(const option_pattern_t& pattern);
    // One option named `section`: a map from its codec, else without data.
    zv::LexMap make_section(const std::string& section, const network::proto::cfg::config_t& config) const;

    size_t option_count() const { return options.size(); }
    size_t pattern_count() const { return patterns.size(); }
    size_t section_codec_count() const { return section_codecs.size(); }
    const std::list<option_t>& all_options() const { return options; }

private:
    using index_t = std::map<option_key_t, option_t*>;

    bool matches_pattern(const option_key_t& key) const;
    bool find(const index_t& index, const option_key_t& key, option_t& out) const;

    std::list<option_t> options;
    index_t by_local;
    index_t by_remote;
    std::map<std::string, section_codec_t> section_codecs;
    std::list<option_pattern_t> patterns;
};

// Registration forms of the option table; each builds one option or pattern
// and adds it.
void add_option(options_store_t& store, zv::Application app, const option_key_t& key);
void add_typed_option(options_store_t& store, zv::Application app, const option_key_t& key, value_kind_t kind);
void add_typed_list_option(options_store_t& store, zv::Application app, const option_key_t& key, value_kind_t kind,
                           bool is_list);
void add_mapped_option(options_store_t& store, zv::Application app, const option_key_t& local,
                       const option_key_t& remote);
void add_mapped_list_option(options_store_t& store, zv::Application app, const option_key_t& local,
                            const option_key_t& remote, bool is_list);
void add_mapped_typed_option(options_store_t& store, zv::Application app, const option_key_t& local,
                             const option_key_t& remote, value_kind_t kind);
void add_validated_option(options_store_t& store, zv::Application app, const option_key_t& local,
                          const option_key_t& remote, value_kind_t kind, bool is_list, option_t::validator_t validator);
void add_pattern_option(options_store_t& store, zv::Application app, const key_pattern_t& pattern);
void add_typed_pattern_option(options_store_t& store, zv::Application app, const key_pattern_t& pattern,
                              value_kind_t kind, bool is_list);

}  // namespace qe::conf

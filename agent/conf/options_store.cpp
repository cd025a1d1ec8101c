#include "agent/conf/options_store.hpp"

#include <boost/xpressive/regex_algorithms.hpp>

#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/ini/lex_tree.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::conf {

namespace {

[[noreturn]] void throw_zv(zv::ErrorCode code, const char* context = "")
{
    throw_system_error(zv::make_error_code(code), context);
}

// Runs `convert` over each element; the first failure ends the walk with one
// Error line "<what><element>: <text>" and false.
template <class Range, class Convert>
bool convert_each(const char* what, const Range& range, bool secret, Convert&& convert)
{
    const std::string* current = nullptr;
    try {
        for (const std::string& element : range) {
            current = &element;
            convert(element);
        }
        return true;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] {
            return std::string(what) + loggable_value(*current, secret) + ": " +
                   mask_value_in(current_exception_text(e), *current, secret);
        });
    } catch (...) {
        cf_log(cf_log_t::Error, [&] {
            return std::string(what) + loggable_value(*current, secret) + ": " +
                   exception_ptr_text(std::current_exception());
        });
    }
    return false;
}

}  // namespace

bool secret_option_name(const std::string& name) { return cf_lex_secret_name(name); }

void refuse_line_breaks(const std::string& value)
{
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw_zv(zv::EC_INVALID_OPTION_VALUE, "line break or NUL in value");
}

option_t::option_t(zv::Application app, option_key_t local, option_key_t remote, value_kind_t kind, bool is_list,
                   validator_t validator)
    : app(app), local(std::move(local)), remote(std::move(remote)), kind(kind), is_list(is_list ? 1 : 0),
      validator(std::move(validator)),
      secret(secret_option_name(this->local.name) || secret_option_name(this->remote.name))
{
}

bool option_t::to_local(const std::list<std::string>& values, zv::LexValue& out) const
{
    return convert_each("Cannot decode option ", values, secret, [&](const std::string& value) {
        if (!is_list && out.item_size() > 0)
            throw_zv(zv::EC_NOT_LIST_OPTION);
        refuse_line_breaks(value);
        decode_value(
            kind, value, [&](const std::string& item) { out.add_item(item); }, secret);
    });
}

bool option_t::to_remote(const zv::LexValue& value, std::list<std::string>& out) const
{
    return convert_each("Cannot encode option ", value.item(), secret, [&](const std::string& item) {
        if (!is_list && !out.empty())
            throw_zv(zv::EC_NOT_LIST_OPTION);
        encode_value(
            kind, item, [&](const std::string& text) { out.push_back(text); }, secret);
    });
}

bool key_pattern_t::matches(const option_key_t& key) const
{
    return expression.regex_id() != nullptr && key.section == section &&
           boost::xpressive::regex_match(key.name, expression);
}

void options_store_t::add(const option_t& option)
{
    if (contains_local(option.local) || contains_remote(option.remote))
        throw_zv(zv::EC_INVALID_STATE, "options store");
    option_t& kept = options.emplace_back(option);
    by_local.emplace(kept.local, &kept);
    by_remote.emplace(kept.remote, &kept);
}

bool options_store_t::matches_pattern(const option_key_t& key) const
{
    for (const auto& entry : patterns)
        if (entry.pattern.matches(key))
            return true;
    return false;
}

bool options_store_t::contains_local(const option_key_t& key) const
{
    return by_local.count(key) || matches_pattern(key);
}

bool options_store_t::contains_remote(const option_key_t& key) const
{
    return by_remote.count(key) || matches_pattern(key);
}

bool options_store_t::find(const index_t& index, const option_key_t& key, option_t& out) const
{
    if (auto it = index.find(key); it != index.end()) {
        out = *it->second;
        return true;
    }
    for (const auto& entry : patterns)
        if (entry.pattern.matches(key)) {
            out = option_t(entry.app, key, key, entry.kind, entry.is_list != 0);
            return true;
        }
    return false;
}

bool options_store_t::find_by_local(const option_key_t& key, option_t& out) const { return find(by_local, key, out); }

bool options_store_t::find_by_remote(const option_key_t& key, option_t& out) const { return find(by_remote, key, out); }

void options_store_t::add_section_codec(const std::string& section, section_codec_t codec)
{
    section_codecs[section] = std::move(codec);
}

void options_store_t::add_pattern(const option_pattern_t& pattern) { patterns.push_back(pattern); }

zv::LexMap options_store_t::make_section(const std::string& section, const network::proto::cfg::config_t& config) const
{
    zv::LexMap out;
    zv::LexOption& entry = *out.add_option();
    entry.set_key(section);
    if (auto it = section_codecs.find(section); it != section_codecs.end())
        *entry.mutable_map() = it->second(config);
    return out;
}

void add_option(options_store_t& store, zv::Application app, const option_key_t& key)
{
    store.add(option_t(app, key, key));
}

void add_typed_option(options_store_t& store, zv::Application app, const option_key_t& key, value_kind_t kind)
{
    store.add(option_t(app, key, key, kind));
}

void add_typed_list_option(options_store_t& store, zv::Application app, const option_key_t& key, value_kind_t kind,
                           bool is_list)
{
    store.add(option_t(app, key, key, kind, is_list));
}

void add_mapped_option(options_store_t& store, zv::Application app, const option_key_t& local,
                       const option_key_t& remote)
{
    store.add(option_t(app, local, remote));
}

void add_mapped_list_option(options_store_t& store, zv::Application app, const option_key_t& local,
                            const option_key_t& remote, bool is_list)
{
    store.add(option_t(app, local, remote, value_kind_t::plain, is_list));
}

void add_mapped_typed_option(options_store_t& store, zv::Application app, const option_key_t& local,
                             const option_key_t& remote, value_kind_t kind)
{
    store.add(option_t(app, local, remote, kind));
}

void add_validated_option(options_store_t& store, zv::Application app, const option_key_t& local,
                          const option_key_t& remote, value_kind_t kind, bool is_list, option_t::validator_t validator)
{
    store.add(option_t(app, local, remote, kind, is_list, std::move(validator)));
}

void add_pattern_option(options_store_t& store, zv::Application app, const key_pattern_t& pattern)
{
    store.add_pattern({app, pattern, value_kind_t::plain, 0});
}

void add_typed_pattern_option(options_store_t& store, zv::Application app, const key_pattern_t& pattern,
                              value_kind_t kind, bool is_list)
{
    store.add_pattern({app, pattern, kind, is_list ? 1u : 0u});
}

}  // namespace qe::conf

#include "agent/cache/connection_settings.hpp"

#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "agent/base/value_codecs.hpp"
#include "agent/cache/deprecated_connection.hpp"
#include "agent/cache/manager.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_signature.hpp"

namespace {

constexpr char deprecated_name[] = "agent-state";
constexpr size_t dump_limit = 512;

// A key text as the Debug line shows it: printable bytes and line feeds as
// they are, every other byte (blanks too) as a backslash and three octal digits.
std::string render(const std::string& text)
{
    std::string out;
    const size_t shown = std::min(text.size(), dump_limit);
    for (size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || (std::isprint(byte) && !std::isspace(byte))) {
            out += char(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        }
    }
    if (text.size() > dump_limit)
        out += "...";
    return out;
}

// The whole text is an optional sign and decimal digits within int.
bool whole_int(const std::string& text, long& value)
{
    size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    if (i == text.size())
        return false;
    value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
        if (value > long(INT_MAX) + 1)
            return false;
    }
    if (text[0] == '-')
        value = -value;
    return value >= INT_MIN && value <= INT_MAX;
}

// Whether two settings name the same order; the mesh mode is the mesh
// manager's and not part of one.
bool same_order(qe::cache::QEConnectionSettings a, qe::cache::QEConnectionSettings b)
{
    a.clear_mesh_mode();
    b.clear_mesh_mode();
    return a.SerializeAsString() == b.SerializeAsString();
}

}  // namespace

std::vector<std::string> split_quoted_list(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t first = item.find_first_not_of('"');
        item = first == std::string::npos ? std::string() : item.substr(first, item.find_last_not_of('"') - first + 1);
        if (!item.empty())
            items.push_back(std::move(item));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

std::string add_default_port(const std::string& server)
{
    // The last ":" piece; a text without ":" is a piece of its own.
    const size_t colon = server.rfind(':');
    long port = 0;
    if (whole_int(colon == std::string::npos ? server : server.substr(colon + 1), port) && port != 0)
        return server;
    return server + ":2193";
}

void parse_public_keys(const std::string& text, connection_params_t& params)
{
    try {
        auto key = std::make_shared<runtime::security::gost_signature_t>();
        key->parse_public(text);
        params.server_keys.push_back(std::move(key));
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Debug, [&] { return std::string("Cannot use public key: ") + current_exception_text(e); });
        cf_log(cf_log_t::Debug, [&] { return "Public key content: [" + render(text) + "]"; });
    }
}

void parse_certificates(const std::string& text, connection_params_t& params, std::vector<std::string>& ids)
{
    try {
        auto certificate = std::make_shared<runtime::security::gost_certificate_t>();
        certificate->from_pem(text);
        params.certificates.insert(certificate);
        ids.push_back(certificate->key_uuid());
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Debug, [&] { return std::string("Cannot use certificate: ") + current_exception_text(e); });
        cf_log(cf_log_t::Debug, [&] { return "Certificate content: " + text; });
    }
}

qe_connection_settings_t::qe_connection_settings_t(qe::cache::manager_t& cache, enterprise_view_t enterprise,
                                                   std::function<int()> mesh_mode)
    : cache_(cache),
      enterprise_(std::move(enterprise)),
      mesh_mode_(std::move(mesh_mode)),
      newbie_id_(cache),
      credentials_(cache)
{
}

void qe_connection_settings_t::drop()
{
    settings_.reset();
    params_.reset();
    ordered_.reset();
}

std::optional<qe::cache::QEMeshMode> qe_connection_settings_t::stored_mesh_mode() const
{
    const qe::cache::State* state = cache_.store().state();
    if (state->has_connection_settings() && state->connection_settings().has_mesh_mode())
        return state->connection_settings().mesh_mode();
    if (settings_ && settings_->has_mesh_mode())
        return settings_->mesh_mode();
    return std::nullopt;
}

void qe_connection_settings_t::load()
{
    credentials_.load();
    qe::cache::store_t& store = cache_.store();
    qe::cache::State* state = store.state();
    if (!state->has_connection_settings()) {
        load_deprecated();
        return;
    }
    const qe::cache::QEConnectionSettings& stored = state->connection_settings();
    if (!stored.IsInitialized() || stored.version() != 1) {
        try {
            throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "connection settings");
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Warning, std::string("Cannot load connection settings: ") + current_exception_text(e));
        }
        drop();
        state->clear_connection_settings();
        store.write();
        return;
    }
    // Only settings that are themselves refused are cleared.
    settings_ = stored;
    try {
        params_ = build_params();
    } catch (...) {
        drop();
        throw;
    }
    cf_log(cf_log_t::Debug, [] { return std::string("Loaded connection settings"); });
}

void qe_connection_settings_t::load_deprecated()
{
    qe::cache::deprecated_t& deprecated = cache_.deprecated();
    std::optional<qe::cache::QEConnectionSettings> converted;
    try {
        if (deprecated.exists(deprecated_name))
            deprecated.read(deprecated_name, [&converted](const void* data, unsigned size) {
                converted = qe::cache::convert_deprecated_connection(data, size);
            });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error,
               std::string("Cannot load connection settings from deprecated cache: ") + current_exception_text(e));
        converted.reset();
        drop();
    }
    if (converted) {
        // A cache that cannot take the settings (or cannot write them yet)
        // keeps the file for the next start.
        settings_ = std::move(*converted);
        try {
            params_ = build_params();
            save();
        } catch (...) {
            drop();
            throw;
        }
        cf_log(cf_log_t::Debug, [] { return std::string("Converted connection settings cache"); });
        if (cache_.store().unsaved())
            return;
    }
    deprecated.remove(deprecated_name);
}

void qe_connection_settings_t::save()
{
    if (!settings_)
        return;
    cf_log(cf_log_t::Debug, [] { return std::string("Saving connection settings"); });
    qe::cache::store_t& store = cache_.store();
    store.state()->mutable_connection_settings()->CopyFrom(*settings_);
    store.write();
}

bool qe_connection_settings_t::apply_connect_request(const zv::QEConnection& order)
{
    try {
        if (!order.has_certificate() || order.certificate().empty())
            throw std::runtime_error("No server certificate provided");
        qe::cache::QEConnectionSettings next;
        next.set_version(1);
        if (order.has_server())
            next.set_server(order.server());
        next.add_certificate(order.certificate());
        if (order.has_login())
            next.set_login(order.login());
        if (order.has_password())
            next.set_password(order.password());
        if (order.has_compress())
            next.set_compress(order.compress());
        if (order.has_encrypt())
            next.set_encrypt(order.encrypt());
        if (order.has_newbie())
            next.set_newbie(order.newbie());
        if (order.has_group_id())
            next.set_group_id(order.group_id());
        if (order.has_rate_id())
            next.set_rate_id(order.rate_id());
        // The order that gave the settings in memory, else what is stored,
        // when the State still holds them (a disconnect order drops them).
        const bool stored = cache_.store().state()->has_connection_settings();
        if (settings_ && stored && (ordered_ ? same_order(*ordered_, next) : same_order(*settings_, next)))
            return false;
        ordered_ = next;
        // The mode stays the mesh manager's: an order names none.
        if (const auto mode = stored_mesh_mode())
            next.set_mesh_mode(*mode);
        settings_ = std::move(next);
        params_ = build_params();
        save();
        return true;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Debug, [&] { return std::string("new_connect_request: ") + current_exception_text(e); });
        drop();
        throw;
    }
}

void qe_connection_settings_t::set_credentials(const std::string& login, const std::string& password)
{
    if (!settings_)
        return;
    settings_->set_login(login);
    settings_->set_password(password);
    params_ = build_params();
    save();
    credentials_.save(add_default_port(settings_->server()), {login, password});
}

void qe_connection_settings_t::clear_group_and_rate()
{
    if (!settings_)
        return;
    settings_->clear_group_id();
    settings_->clear_rate_id();
    params_ = build_params();
    save();
}

connection_params_t qe_connection_settings_t::build_params()
{
    qe::cache::QEConnectionSettings& s = *settings_;
    connection_params_t params;
    params.mesh_mode = 0;
    for (const std::string& key : s.public_key())
        parse_public_keys(key, params);
    std::vector<std::string> ids;
    for (const std::string& certificate : s.certificate())
        parse_certificates(certificate, params, ids);
    user_cert_ids_ = std::move(ids);

    const std::string& server = s.server();
    if (s.newbie()) {
        newbie_id_.generate();
        s.set_newbie(false);
        if (credentials_.check(server))
            credentials_.remove(server);
        else if (credentials_.check(add_default_port(server)))
            credentials_.remove(add_default_port(server));
    }
    params.newbie_id = newbie_id_.load();

    if (s.has_login() && s.has_password()) {
        credentials_.save(add_default_port(server), {s.login(), s.password()});
    } else if (!s.has_login() && !s.has_password()) {
        std::string found;
        if (credentials_.check(server))
            found = server;
        else if (credentials_.check(add_default_port(server)))
            found = add_default_port(server);
        if (!found.empty()) {
            const auto [login, password] = credentials_.get(found);
            s.set_login(login);
            s.set_password(password);
        }
    }
    params.login = s.login();
    params.password = s.password();
    params.compression = s.has_compress() ? int(s.compress()) : 2;
    params.encryption = s.has_encrypt() ? int(s.encrypt()) : 2;
    if (s.has_group_id()) {
        params.login.clear();
        params.group_id = s.group_id();
    }
    if (s.has_rate_id())
        params.rate_id = s.rate_id();
    const int mode = mesh_mode_() - 1;
    params.mesh_mode = mode >= 0 && mode <= 2 ? mode : -1;
    return params;
}

void qe_connection_settings_t::apply_enterprise_overrides(connection_params_t& params)
{
    for (const std::string& item : split_quoted_list(enterprise_.server_pub_key()))
        parse_public_keys(item, params);
    std::vector<std::string> ids;
    for (const std::string& item : split_quoted_list(enterprise_.server_cert()))
        parse_certificates(item, params, ids);
    server_cert_ids_ = std::move(ids);
    const std::string compression = enterprise_.compression(), encryption = enterprise_.encryption();
    if (!compression.empty())
        qe::conf::decode_compression_mode(compression, params.compression);
    if (!encryption.empty())
        qe::conf::decode_encryption_mode(encryption, params.encryption);
}

connection_params_t qe_connection_settings_t::get_params()
{
    if (!params_)
        throw std::runtime_error("No connection settings");
    connection_params_t params = *params_;
    apply_enterprise_overrides(params);
    if (params.certificates.empty() && !params.server_keys.empty()) {
        params.protocol_major = 3;
        params.protocol_minor = 0;
    }
    return params;
}

std::string qe_connection_settings_t::get_server() const
{
    const std::string enterprise = enterprise_.server();
    if (!enterprise.empty())
        return enterprise;
    return settings_ ? settings_->server() : std::string();
}

std::string qe_connection_settings_t::get_station_id()
{
    if (settings_ && settings_->has_login())
        return settings_->login();
    return get_newbie_id();
}

std::string qe_connection_settings_t::get_newbie_id() { return newbie_id_.load(); }

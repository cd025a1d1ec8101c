#pragma once
// The server's enterprise sections that configure the agent itself (network:
// where the server is and how to reach it; agent: the same keys and a few
// agent settings; unix agent: statistics and environment reporting), kept in
// the persisted State, and the one value per setting that the rest of the
// agent reads, chosen by a fixed precedence. A changed network section (or
// agent server while the network section names none) reconnects; a changed
// server certificate has the certificate manager make a new key at the next
// connection. Owned by the service owner; used on the io thread only.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "agent/conf/conf_links.hpp"
#include "proto/cfg/config.hpp"

namespace google::protobuf {
class Message;
}

namespace qe::conf {

// The State's fields that hold the sections.
enum class enterprise_section_t : int { agent = 11, network = 12, unix_agent = 13 };

}  // namespace qe::conf

class qe_enterprise_config_t : public std::enable_shared_from_this<qe_enterprise_config_t> {
public:
    using section_t = qe::conf::enterprise_section_t;

    static std::shared_ptr<qe_enterprise_config_t> create(qe::conf::owner_link_t& owner);
    explicit qe_enterprise_config_t(qe::conf::owner_link_t& owner) : inventory(owner.get_enterprise_owner()) {}
    qe_enterprise_config_t(const qe_enterprise_config_t&) = delete;
    qe_enterprise_config_t& operator=(const qe_enterprise_config_t&) = delete;

    void connect_signals();
    // Converts the deprecated files on the first pass while the State lacks
    // a section; errors of the cache itself reach the caller.
    void load(bool first_pass);

    // Each stores a new section; a malformed value ends it before the State
    // changes. ServerCert and ServerPubKey change only over an authenticated
    // session (the stored ones stay otherwise, with a Warning).
    void set_network_config(const network::proto::cfg::config_t& section);
    void set_agent_config(const network::proto::cfg::config_t& section);
    void set_unix_agent_config(const network::proto::cfg::config_t& section);
    void parse_network_config(const network::proto::cfg::config_t& section);
    void parse_agent_config(const network::proto::cfg::config_t& section);
    void parse_unix_agent_config(const network::proto::cfg::config_t& section);

    // The owner's handling of a section from the server: logs the start,
    // stores it and runs `apply_configuration`. When either fails the error
    // is logged, the section stored before is put back and, when the pass had
    // run, the pass runs again with it; nothing is thrown. True when the
    // cache could not keep the section: a local fault, worth taking again.
    bool reconfigure(section_t kind, const network::proto::cfg::config_t& section,
                     const std::function<void()>& apply_configuration);

    std::string get_server() const;
    std::string get_server_pub_key() const;
    std::string get_server_cert() const;
    std::string get_compression() const;
    std::string get_encryption() const;
    std::string get_discovery() const;
    std::string get_find_retry() const;
    std::string get_find_timeout() const;
    std::string get_stat_interval() const;
    bool get_show_srv_messages() const;
    std::uint64_t get_environment_period() const;
    bool get_environment_enable() const;

    bool key_renewal_pending() const { return cert_changed; }

private:
    void parse_section(section_t kind, const network::proto::cfg::config_t& section);
    // Over a session whose server is not authenticated, the server keys of
    // `fresh` are set back to those of `previous`; changes are logged.
    void keep_trust_anchors(section_t kind, const google::protobuf::Message& previous,
                            google::protobuf::Message& fresh) const;
    void store_section(section_t kind, const google::protobuf::Message& fresh);
    void load_deprecated();
    void on_connected();
    // Puts `previous` (null: none) back as the stored section, with the
    // pending key renewal as it was before.
    void restore(section_t kind, const google::protobuf::Message* previous, bool pending);
    const google::protobuf::Message* source(std::initializer_list<section_t> kinds, const char* field) const;
    std::string text(std::initializer_list<section_t> kinds, const char* field) const;

    qe::conf::enterprise_owner_link_t& inventory;
    bool cert_changed = false;
    boost::signals2::scoped_connection connected;
};

#include "agent/core/discovery.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>

#include "frame/log/agent_log.hpp"

std::shared_ptr<qe_discovery_t> qe_discovery_t::create(discovery_owner_link_t& owner)
{
    return std::make_shared<qe_discovery_t>(owner);
}

void qe_discovery_t::configure()
{
    try {
        const std::string text = owner_.get_discovery();
        const bool wanted = !text.empty() && !boost::iequals(text, "none") && owner_.discovery_enabled();
        if (!wanted) {
            responder_.reset();
            spec_text_.clear();
            return;
        }
        if (responder_ && text == spec_text_)
            return;
        network::dgram_spec spec = network::parse_datagram_spec(text);
        auto responder = network::discovery::make_client(
            owner_.get_io_context().get_executor(), spec, [weak = weak_from_this()]() -> network::ip::sh_vbuffer {
                const auto self = weak.lock();
                if (!self)
                    throw std::runtime_error("discovery reply gone");
                return self->make_reply();
            });
        spec_ = std::move(spec);
        responder_ = std::move(responder);
        spec_text_ = text;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "Couldn't run discovery service: " + std::string(e.what()));
    }
}

network::ip::sh_vbuffer qe_discovery_t::make_reply()
{
    cf_log(cf_log_t::Debug, "Agent discovery service reply");
    const std::string id = owner_.get_newbie_id();
    auto reply = std::make_shared<network::ip::vbuffer>();
    reply->reserve(2 + id.size() + installed_.size());
    reply->push_back('\x00');
    reply->push_back('\x01');
    reply->insert(reply->end(), id.begin(), id.end());
    reply->insert(reply->end(), installed_.begin(), installed_.end());
    return reply;
}

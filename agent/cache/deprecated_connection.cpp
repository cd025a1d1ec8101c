#include "agent/cache/deprecated_connection.hpp"

#include <boost/archive/text_iarchive.hpp>

#include <sstream>

namespace qe::cache {

QEConnectionSettings convert_deprecated_connection(const void* data, unsigned size)
{
    std::istringstream in(std::string(static_cast<const char*>(data), size));
    deprecated_format_t format;
    {
        boost::archive::text_iarchive archive(in);
        archive >> format;
    }
    const DeprecatedQEConnection& old = format.connection.record;
    QEConnectionSettings settings;
    settings.set_version(1);
    if (old.has_server_host())
        settings.set_server(old.server_host() + ":" + std::to_string(old.server_port()));
    if (old.has_public_key())
        settings.add_public_key(old.public_key());
    if (old.has_login())
        settings.set_login(old.login());
    if (old.has_password())
        settings.set_password(old.password());
    if (old.has_compress())
        settings.set_compress(old.compress());
    if (old.has_encrypt())
        settings.set_encrypt(old.encrypt());
    if (old.has_newbie())
        settings.set_newbie(old.newbie());
    if (old.has_group_id())
        settings.set_group_id(old.group_id());
    if (old.has_rate_id())
        settings.set_rate_id(old.rate_id());
    return settings;
}

}  // namespace qe::cache

#pragma once
// The older "agent-state" file's content: a Boost text archive whose root
// holds the connection record and the agent's app-info record, each as the
// byte vector of its protobuf encoding.

#include <boost/serialization/split_member.hpp>
#include <boost/serialization/vector.hpp>

#include <string>
#include <vector>

#include "qe/proto/cache.pb.h"

namespace qe::cache {

// One protobuf record carried as a byte vector. A record that does not parse
// keeps what was decoded before the error; nothing is raised.
template <class Message>
struct archived_record_t {
    Message record;

    // Read only: the agent never writes the older files.
    template <class Archive>
    void load(Archive& archive, unsigned /*version*/)
    {
        std::vector<char> data;
        archive& data;
        (void)record.ParsePartialFromArray(data.data(), int(data.size()));
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

struct deprecated_format_t {
    archived_record_t<DeprecatedQEConnection> connection;
    archived_record_t<DeprecatedQEAgentAppInfo> info;

    template <class Archive>
    void serialize(Archive& archive, unsigned /*version*/)
    {
        archive& connection& info;
    }
};

// The connection settings of an "agent-state" archive: `server` from host and
// port (2193 when no port is stored), the one public key, and the login,
// password, switches and registration data that are present. The archive
// library's errors propagate.
QEConnectionSettings convert_deprecated_connection(const void* data, unsigned size);

}  // namespace qe::cache

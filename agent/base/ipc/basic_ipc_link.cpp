#include "agent/base/ipc/basic_ipc_link.hpp"

#include "agent/base/ipc/detail/basic_ipc_link_impl.hpp"
#include "schemas/support/redacted_text.hpp"

template class cf_basic_ipc_link_t<cf_ipc_socket_t>;

std::string ipc_debug_text(const google::protobuf::Message& message) { return zv::redacted_text(message); }

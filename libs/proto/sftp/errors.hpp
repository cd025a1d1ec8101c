#pragma once
// Errors of the SFTP layer. `sftp_error` ends a malformed exchange or becomes
// a failure status; its subclasses choose the status code of a failed request.

#include "runtime/errors/exceptions.hpp"

namespace network::proto::exceptions_namespace {
ZV_EXCEPTION_CLASS(sftp_error, ::exceptions::impl::exception);
}  // namespace network::proto::exceptions_namespace

namespace network::proto::sftp::exceptions_namespace {
// SSH_FX_NO_SUCH_FILE.
ZV_EXCEPTION_CLASS(file_not_found, ::network::proto::exceptions_namespace::sftp_error);
// SSH_FX_OP_UNSUPPORTED.
ZV_EXCEPTION_CLASS(not_supported, ::network::proto::exceptions_namespace::sftp_error);
// A packet whose fields do not fit its length.
ZV_EXCEPTION_CLASS(bad_message, ::network::proto::exceptions_namespace::sftp_error);
}  // namespace network::proto::sftp::exceptions_namespace

#pragma once
// Errors of the text protocol: framing faults found by the received-command
// parser, and command-level faults of the handlers. Both end the connection.

#include "runtime/errors/exceptions.hpp"

namespace network::proto::exceptions_namespace {
ZV_EXCEPTION_CLASS(text_protocol_error, ::exceptions::impl::exception);
ZV_EXCEPTION_CLASS(internal_parser_violation, ::exceptions::impl::exception);
}  // namespace network::proto::exceptions_namespace

#pragma once
// Errors of the TLS contexts and engines: crypto-library failures that end an
// operation, and server-side refusals of a peer's certificate.

#include "runtime/errors/exceptions.hpp"

namespace exceptions_namespace {
ZV_EXCEPTION_CLASS(http_exception, io_error_exception);
ZV_EXCEPTION_CLASS(SSL_exception, http_exception);
ZV_EXCEPTION_CLASS(SSL_invalid_certificate_exception, SSL_exception);
}  // namespace exceptions_namespace

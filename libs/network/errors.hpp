#pragma once
// Exceptions of the network library (each thrown through its ::shell twin).
//
//   io_error_exception
//     network_exception                   general network error
//       dns_exception                     resolver-level failures, punycode
//         dns_timeout_exception, empty_answer_exception,
//         invalid_scopedid_exception, syspoll_exception
//       host_not_found_exception          every other failed lookup
//   parse_exception
//     net_address_format_exception        unreadable generic address
//       ip_format_exception               invalid IPv4 or IPv6 address text
//         ip_network_format_exception     invalid prefix length
//       spec_parse_error                  unusable specification or endpoint text
//       no_usable_endpoints               a connection setting has nothing left to try

#include "runtime/errors/exceptions.hpp"

namespace exceptions_namespace {
ZV_EXCEPTION_CLASS(network_exception, io_error_exception);
ZV_EXCEPTION_CLASS(dns_exception, network_exception);
ZV_EXCEPTION_CLASS(dns_timeout_exception, dns_exception);
ZV_EXCEPTION_CLASS(empty_answer_exception, dns_exception);
ZV_EXCEPTION_CLASS(invalid_scopedid_exception, dns_exception);
ZV_EXCEPTION_CLASS(syspoll_exception, dns_exception);
ZV_EXCEPTION_CLASS(host_not_found_exception, network_exception);

ZV_EXCEPTION_CLASS(net_address_format_exception, parse_exception);
ZV_EXCEPTION_CLASS(ip_format_exception, net_address_format_exception);
ZV_EXCEPTION_CLASS(ip_network_format_exception, ip_format_exception);
ZV_EXCEPTION_CLASS(spec_parse_error, net_address_format_exception);
ZV_EXCEPTION_CLASS(no_usable_endpoints, net_address_format_exception);
}  // namespace exceptions_namespace

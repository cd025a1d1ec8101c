// Certificate and request PEM parsing with the key-type check: any input is
// refused with the certificate error or yields a GOST certificate whose
// fields can be read (a malformed extension is reported as an internal error).
#include <cstdint>
#include <string>

#include "gost_fixture.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost-cert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gost_fuzz::fixed_key();  // binds the engine
    const std::string pem(reinterpret_cast<const char*>(data), size);
    runtime::security::gost_certificate_t cert;
    try {
        cert.from_pem(pem);
        std::string text;
        cert.to_pem(text);
        cert.print(text);
        (void)cert.not_before();
        (void)cert.not_after();
        (void)cert.subject_text();
        (void)cert.verify_ext_key_usage(NID_server_auth);
        (void)cert.key_uuid();
    } catch (const exceptions_namespace::gost_cert_exception::shell&) {
    } catch (const exceptions_namespace::BUG_exception::shell&) {
    }
    runtime::security::gost_cert_req_t req;
    try {
        req.from_pem(pem);
        std::string text;
        req.print(text);
    } catch (const exceptions_namespace::gost_cert_exception::shell&) {
    }
    return 0;
}

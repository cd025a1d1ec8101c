#include "proto/c2s/credentials.hpp"

#include "proto/text/errors.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/errors/exceptions.hpp"

namespace network::proto::c2s {

std::string open_password_body(client_t& layer, const std::vector<char>& body)
{
    if (body.empty())
        exceptions_namespace::text_protocol_error::raise("missed datastream with encrypted password");
    const auto exchange = layer.take_key_exchange();
    if (!exchange)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "sign && \"Missed client's private key\"");
    runtime::lstr_t data(body.data(), body.size());
    const auto plain = exchange->decrypt(data);
    return std::string(reinterpret_cast<const char*>(plain.data.get()), plain.length);
}

std::string legacy_password(const std::string& identifier, std::string enciphered)
{
    runtime::gost::cipher_t cipher;
    cipher.init(identifier.data(), identifier.size(), 0, 0);
    cipher.decrypt(enciphered.data(), enciphered.data(), enciphered.size());
    return enciphered;
}

}  // namespace network::proto::c2s

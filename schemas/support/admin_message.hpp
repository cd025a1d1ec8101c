#pragma once
// Administrator messages built from the texts of the server's command, and the
// strict base64 decoding of their logo.

#include "schemas/message.pb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Standard base64 (RFC 4648 alphabet, length a multiple of 4, "=" padding
// only at the end, no white space); nullopt for any other text.
std::optional<std::string> base64_decode(std::string_view text);

// A decimal number of at most 64 bits; nullopt for a sign, any other
// character, an empty text or a value that does not fit.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The texts of an administrator-message command, already unquoted.
struct admin_message_texts {
  std::string_view logotype_url;
  std::string_view logotype_text;
  std::string_view logotype_bmp_file;  // base64, or "-" for no logo
  std::string_view link_url;
  std::string_view link_text;
  std::string_view message;
  std::string_view acquisition_time;   // decimal
};

struct admin_message_built {
  Message message;
  bool logo_undecodable = false;  // the caller logs "Cannot decode logotype_bmp_file"
};

// The message for `texts`; every text field is set, possibly empty, and the
// logo only when it decodes. nullopt when `acquisition_time` is no decimal
// number of 64 bits: no message is built.
std::optional<admin_message_built> build_admin_message(const admin_message_texts& texts);

}  // namespace zv

#pragma once
// Text form of a proxy setting: the empty text for no proxy, else
//   [http://][USER:PASSWORD@]HOST:PORT
// with user name and password escaped by cf_escape_userinfo. The printed
// form carries the password: it is for configuration files and the daemon
// only; logs and debug dumps use cf_proxy_log_text.

#include "frame/values/lex_value.hpp"
#include "schemas/proxy.pb.h"

// Clears the message first. A port above 65535 raises boost::bad_lexical_cast;
// any other refused text raises EC_INVALID_OPTION_VALUE.
template <>
void cf_lex_cast<zv::Proxy>(zv::Proxy* out, const cf_lex_list_t& in);
// One string; credentials only when both user and password are present.
cf_lex_list_t cf_lex_print(const zv::Proxy& value);

// ":" -> "%3A", "@" -> "%40", and "%" before "3a"/"3A"/"40"/"25" -> "%25",
// so that unescape(escape(x)) == x for every text.
std::string cf_escape_userinfo(const std::string& text);
// "%25" -> "%", "%3a" in any case -> ":", "%40" -> "@".
std::string cf_unescape_userinfo(const std::string& text);

// The printed form with the password written as "***".
std::string cf_proxy_log_text(const zv::Proxy& value);
// `text` with the password of every "user:password@" of a URL written as
// "***", for log lines that show configuration values.
std::string cf_mask_url_passwords(const std::string& text);

// Proxy credentials and the periphery values. The first byte picks the
// case, the rest is the text: escaping of user information must undo
// exactly and leave no ":" or "@"; a proxy, interception mode or local user
// text the parser accepts must print to a form that parses back to an equal
// value.

#include "frame/values/intercept_mode_value.hpp"
#include "frame/values/local_user_value.hpp"
#include "frame/values/proxy_value.hpp"
#include "value_round_trip.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0: {
        const std::string escaped = cf_escape_userinfo(text);
        if (cf_unescape_userinfo(escaped) != text || escaped.find_first_of(":@") != std::string::npos)
            mismatch(text, escaped);
        break;
    }
    case 1: message_round_trip<zv::Proxy>(text); break;
    case 2: message_round_trip<zv::InterceptPortMode>(text); break;
    case 3: message_round_trip<zv::InterceptMode>(text); break;
    case 4: message_round_trip<zv::LocalUser>(text); break;
    default: message_round_trip<zv::FwMarkOptional>(text); break;
    }
    return 0;
}

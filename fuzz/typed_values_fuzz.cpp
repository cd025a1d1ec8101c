// The first byte picks a typed configuration value kind, the rest is its
// text. A text the parser accepts must print to a form that parses back to
// an equal value.

#include "frame/values/lex_value.hpp"
#include "frame/values/log_target_value.hpp"
#include "frame/values/message_values.hpp"
#include "frame/values/pair_values.hpp"
#include "frame/values/size_time_values.hpp"
#include "value_round_trip.hpp"

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <class Parse, class Format>
void number_round_trip(const std::string& text, Parse parse, Format format)
{
    uint64_t value = 0;
    if (!accepted([&] { value = parse(text); }))
        return;
    const std::string printed = format(value);
    if (parse(printed) != value)
        mismatch(text, printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    cf_log_level = cf_log_t::Error;  // unknown syslog facilities warn
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 16) {
    case 0: {
        bool value = false;
        if (accepted([&] { value = cf_parse_bool(text); }) &&
            (cf_parse_bool(cf_print_on_off(value)) != value || cf_parse_bool(cf_print_yes_no(value)) != value))
            mismatch(text, cf_print_on_off(value));
        break;
    }
    case 1: message_round_trip<zv::NfqueueNumber>(text); break;
    case 2: message_round_trip<zv::IPNetwork>(text); break;
    case 3: number_round_trip(text, cf_parse_size, cf_format_size); break;
    case 4: number_round_trip(text, cf_parse_time, cf_format_time); break;
    case 5: number_round_trip(text, cf_parse_optional_time, cf_format_optional_time); break;
    case 6: message_round_trip<zv::StringPair>(text); break;
    case 7: message_round_trip<zv::ConnectionMatch>(text); break;
    case 8: message_round_trip<zv::IPAddress>(text); break;
    case 9: message_round_trip<zv::IPSocket>(text); break;
    case 10: message_round_trip<zv::IPSocketAnyPort>(text); break;
    case 11: message_round_trip<zv::OptionalIPSocket>(text); break;
    case 12: message_round_trip<zv::AnySocket>(text); break;
    case 13: message_round_trip<zv::DigestValue>(text); break;
    case 14: message_round_trip<zv::CipherValue>(text); break;
    default: message_round_trip<zv::Log>(text); break;
    }
    return 0;
}

#include "proto/cmd/number_param.hpp"

#include "proto/text/errors.hpp"
#include "runtime/text/numbers.hpp"

namespace network::proto::cmd {

namespace {

template <class Parse>
auto read(const char* name, Parse parse)
{
    try {
        return parse();
    } catch (const ::exceptions::impl::exception::shell& e) {
        proto::exceptions_namespace::text_protocol_error::raise_because(
            e, "unable to parse \"%s\" parameter because of %s", name, e.what());
    }
}

}  // namespace

uint64_t number_param(const runtime::lstr_t& text, const char* name, const std::type_info& target, unsigned radix)
{
    return read(name, [&] { return runtime::numbers::parse(text, radix, target); });
}

int64_t signed_number_param(const runtime::lstr_t& text, const char* name, const std::type_info& target,
                            unsigned radix)
{
    return read(name, [&] { return runtime::numbers::parse_signed(text, radix, target); });
}

}  // namespace network::proto::cmd

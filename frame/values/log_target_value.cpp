#include "frame/values/log_target_value.hpp"

#include "schemas/support/enum_lex.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

namespace {

const boost::regex& syslog_pattern()
{
    static const boost::regex pattern(R"(syslog(?::(\w+))?)", boost::regex::icase);
    return pattern;
}

const boost::regex& stderr_pattern()
{
    static const boost::regex pattern(R"(stderr(?::(\w+))?)", boost::regex::icase);
    return pattern;
}

// The facility value whose display text equals `name` in any case.
const google::protobuf::EnumValueDescriptor* facility_by_name(const std::string& name)
{
    const auto* type = zv::Log_LogFacility_descriptor();
    for (int i = 0; i < type->value_count(); ++i)
        if (cf_lex_iequals(zv::enum_value_lex(type->value(i)), name))
            return type->value(i);
    return nullptr;
}

bool has_root_directory(const std::string& text) { return boost::filesystem::path(text).has_root_directory(); }

}  // namespace

template <>
void cf_lex_cast<zv::Log>(zv::Log* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    boost::smatch match;
    if (boost::regex_match(text, match, syslog_pattern())) {
        out->set_type(zv::Log::SYSLOG);
        if (match[1].matched) {
            const std::string name = match[1].str();
            if (const auto* facility = facility_by_name(name))
                out->set_facility(static_cast<zv::Log::LogFacility>(facility->number()));
            else
                cf_log(cf_log_t::Warning, [&] { return "Bad syslog facility value: '" + name + "'"; });
        }
        if (!out->has_facility())
            out->set_facility(zv::Log::DAEMON);
    } else if (boost::regex_match(text, match, stderr_pattern())) {
        out->set_type(zv::Log::STDERR);
        out->set_show_timestamp(match[1].matched && cf_lex_iequals(match[1].str(), "showtimestamp"));
    } else if (cf_lex_iequals(text, "auto")) {
        out->set_type(zv::Log::AUTO);
    } else {
        out->set_type(zv::Log::FILE);
        if (!has_root_directory(text))
            throw_system_error(zv::make_error_code(zv::EC_NOT_ABSOLUTE_PATH), "Log");
        out->set_path(text);
    }
}

cf_lex_list_t cf_lex_print(const zv::Log& value)
{
    switch (value.type()) {
    case zv::Log::SYSLOG: {
        const auto* facility = zv::Log_LogFacility_descriptor()->FindValueByNumber(value.facility());
        return {"Syslog:" + (facility ? zv::enum_value_lex(facility) : std::to_string(value.facility()))};
    }
    case zv::Log::FILE:
        return {value.path()};
    case zv::Log::STDERR:
        return {value.show_timestamp() ? "Stderr:ShowTimestamp" : "Stderr"};
    case zv::Log::AUTO:
        return {"Auto"};
    default:
        return {};
    }
}

#include "frame/app/proto_utils.hpp"

#include <google/protobuf/reflection.h>

#include <cmath>
#include <vector>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::unordered_map<std::string, int> enum_lex_map(const google::protobuf::EnumDescriptor* type)
{
    std::unordered_map<std::string, int> map;
    for (int i = 0; i < type->value_count(); ++i) {
        const auto* value = type->value(i);
        std::string key = enum_value_lex(value);
        if (key.empty())
            key = value->name();
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        map[key] = value->number();
    }
    return map;
}

bool cf_proto_eq_t::compare_messages(const Message& a, const Message& b)
{
    if (a.GetDescriptor() != b.GetDescriptor())
        return false;
    std::vector<const FieldDescriptor*> fa, fb;
    a.GetReflection()->ListFields(a, &fa);
    b.GetReflection()->ListFields(b, &fb);
    if (fa.size() != fb.size())
        return false;
    for (size_t i = 0; i < fa.size(); ++i)
        if (fa[i] != fb[i] || !compare_field(a, b, fa[i]))
            return false;
    return true;
}

bool cf_proto_eq_t::compare_field(const Message& a, const Message& b, const FieldDescriptor* field)
{
    const auto* ra = a.GetReflection();
    const auto* rb = b.GetReflection();
    if (field->is_repeated()) {
        int n = ra->FieldSize(a, field);
        if (n != rb->FieldSize(b, field))
            return false;
        for (int i = 0; i < n; ++i)
            if (!compare_values(a, b, field, i))
                return false;
        return true;
    }
    bool ha = ra->HasField(a, field), hb = rb->HasField(b, field);
    if (!ha || !hb)
        return ha == hb;
    return compare_values(a, b, field, -1);
}

// Compares element `index` of a repeated field, or the singular value at -1.
bool cf_proto_eq_t::compare_values(const Message& a, const Message& b, const FieldDescriptor* field, int index)
{
    const auto* ra = a.GetReflection();
    const auto* rb = b.GetReflection();
    const bool rep = index >= 0;
#define ZV_GET(getter) (rep ? ra->GetRepeated##getter(a, field, index) : ra->Get##getter(a, field)), \
                       (rep ? rb->GetRepeated##getter(b, field, index) : rb->Get##getter(b, field))
    auto same = [](auto x, auto y) { return x == y; };
    auto same_float = [](auto x, auto y) { return !std::isnan(x) && !std::isnan(y) && x == y; };
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return same(ZV_GET(Int32));
    case FieldDescriptor::CPPTYPE_INT64: return same(ZV_GET(Int64));
    case FieldDescriptor::CPPTYPE_UINT32: return same(ZV_GET(UInt32));
    case FieldDescriptor::CPPTYPE_UINT64: return same(ZV_GET(UInt64));
    case FieldDescriptor::CPPTYPE_DOUBLE: return same_float(ZV_GET(Double));
    case FieldDescriptor::CPPTYPE_FLOAT: return same_float(ZV_GET(Float));
    case FieldDescriptor::CPPTYPE_BOOL: return same(ZV_GET(Bool));
    case FieldDescriptor::CPPTYPE_ENUM: return same(ZV_GET(Enum));
    case FieldDescriptor::CPPTYPE_STRING: return same(ZV_GET(String));
    case FieldDescriptor::CPPTYPE_MESSAGE: {
        const Message& ma = rep ? ra->GetRepeatedMessage(a, field, index) : ra->GetMessage(a, field);
        const Message& mb = rep ? rb->GetRepeatedMessage(b, field, index) : rb->GetMessage(b, field);
        return compare_messages(ma, mb);
    }
    }
#undef ZV_GET
    return false;
}

bool cf_proto_equal(const Message& a, const Message& b)
{
    cf_proto_eq_t eq;
    return eq.compare_messages(a, b);
}

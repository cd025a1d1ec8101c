#pragma once
// Display texts of enum values and deep equality of messages by reflection.

#include "schemas/support/enum_lex.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <unordered_map>

using zv::enum_value_by_lex;
using zv::enum_value_lex;

// Lower-case display text (the name where the text is empty) to number; a
// later value with the same key replaces an earlier one.
std::unordered_map<std::string, int> enum_lex_map(const google::protobuf::EnumDescriptor* type);

// Field-by-field equality that tells a field set to its default from an unset
// one; unknown fields are ignored, NaN equals nothing. Stateless.
class cf_proto_eq_t {
public:
    virtual ~cf_proto_eq_t() = default;

    bool compare_messages(const google::protobuf::Message& a, const google::protobuf::Message& b);
    // Called for every present field at every nesting level.
    virtual bool compare_field(const google::protobuf::Message& a, const google::protobuf::Message& b,
                               const google::protobuf::FieldDescriptor* field);

private:
    bool compare_values(const google::protobuf::Message& a, const google::protobuf::Message& b,
                        const google::protobuf::FieldDescriptor* field, int index);
};

bool cf_proto_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

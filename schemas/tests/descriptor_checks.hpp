// Checks of compiled schema descriptors against transcribed schema tables,
// shared by the descriptor tests of each group of schema files.
#pragma once

#include "schema_tables.hpp"
#include "schemas/annotation.pb.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace schema_tables {

struct file_row {
  const char* name;
  std::vector<std::string> imports;  // in declaration order
  const char* package = "zv";
  const char* objc_class_prefix = "ZRV";
  std::vector<std::string> messages = {};  // top-level, in file order; empty: not checked
};

struct message_options_row {
  int app;
  const char* ini_section;
};

// One group of schema files and everything the tables say about it.
struct schema_set {
  std::vector<file_row> files;
  std::span<const field_row> fields;
  std::span<const enum_row> enums;
  std::span<const extension_row> extensions;     // declared by the files of the group
  std::set<std::string> declared_defaults;       // fields whose default the schema declares
  std::map<std::string, zv::LexHint> field_hints;
  std::set<std::string> extensible_records;      // messages with extensions 1 to 999
  std::map<std::string, message_options_row> message_options;
  std::set<std::string> empty_messages;          // messages without fields, so without rows
};

namespace detail {

namespace gp = google::protobuf;

inline const gp::DescriptorPool& pool() { return *gp::DescriptorPool::generated_pool(); }

inline std::string type_of(const gp::FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

inline std::string default_of(const gp::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING: return f->default_value_string();
    case gp::FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    case gp::FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case gp::FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case gp::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f->default_value_uint32());
    case gp::FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case gp::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f->default_value_uint64());
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: return f->default_value_double() == 0 ? "0" : "?";
    case gp::FieldDescriptor::CPPTYPE_FLOAT: return f->default_value_float() == 0 ? "0" : "?";
    default: return "?";
  }
}

inline void collect(const gp::Descriptor* message, std::set<std::string>& messages, std::set<std::string>& enums) {
  messages.insert(message->full_name());
  for (int i = 0; i < message->nested_type_count(); ++i) collect(message->nested_type(i), messages, enums);
  for (int i = 0; i < message->enum_type_count(); ++i) enums.insert(message->enum_type(i)->full_name());
}

}  // namespace detail

inline void check_files(const schema_set& set) {
  for (const auto& row : set.files) {
    SCOPED_TRACE(row.name);
    const auto* file = detail::pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), row.package);
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->options().objc_class_prefix(), row.objc_class_prefix);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
    if (!row.messages.empty()) {
      std::vector<std::string> messages;
      for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
      EXPECT_EQ(messages, row.messages);
    }
  }
}

inline void check_fields(const schema_set& set) {
  std::map<std::string, int> rows_per_message;
  for (const auto& row : set.fields) {
    const std::string full = std::string(row.message) + "." + row.name;
    SCOPED_TRACE(full);
    ++rows_per_message[row.message];
    const auto* message = detail::pool().FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->file()->name(), row.file);
    const auto* field = message->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->label(), row.label);
    EXPECT_EQ(detail::type_of(field), row.type);
    EXPECT_FALSE(field->is_packed());
    if (row.def) {
      EXPECT_EQ(detail::default_of(field), row.def);
    }
    EXPECT_EQ(field->has_default_value(), set.declared_defaults.count(full) == 1);
    if (row.oneof) {
      ASSERT_NE(field->containing_oneof(), nullptr);
      EXPECT_EQ(field->containing_oneof()->name(), row.oneof);
    } else {
      EXPECT_EQ(field->containing_oneof(), nullptr);
    }
    const auto hint = set.field_hints.find(full);
    EXPECT_EQ(field->options().HasExtension(zv::hint), hint != set.field_hints.end());
    if (hint != set.field_hints.end()) {
      EXPECT_EQ(field->options().GetExtension(zv::hint), hint->second);
    }
  }
  for (const auto& [name, count] : rows_per_message) {
    SCOPED_TRACE(name);
    const auto* message = detail::pool().FindMessageTypeByName(name);
    EXPECT_EQ(message->field_count(), count);
    const auto options = set.message_options.find(name);
    const bool has_options = options != set.message_options.end();
    EXPECT_EQ(message->options().HasExtension(zv::app), has_options);
    EXPECT_EQ(message->options().HasExtension(zv::ini_section), has_options);
    EXPECT_EQ(message->options().GetExtension(zv::app), has_options ? options->second.app : 0);
    EXPECT_EQ(message->options().GetExtension(zv::ini_section), has_options ? options->second.ini_section : "");
    if (set.extensible_records.count(name)) {
      ASSERT_EQ(message->extension_range_count(), 1);
      EXPECT_EQ(message->extension_range(0)->start, 1);
      EXPECT_EQ(message->extension_range(0)->end, 1000);  // exclusive
    } else {
      EXPECT_EQ(message->extension_range_count(), 0);
    }
  }
}

inline void check_enum_values(const schema_set& set) {
  std::map<std::string, int> seen;
  for (const auto& row : set.enums) {
    SCOPED_TRACE(std::string(row.type) + " " + row.name);
    const auto* type = detail::pool().FindEnumTypeByName(row.type);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->file()->name(), row.file);
    const int index = seen[row.type]++;
    ASSERT_LT(index, type->value_count());
    const auto* value = type->value(index);
    EXPECT_EQ(value->number(), row.number);
    EXPECT_EQ(value->name(), row.name);
    EXPECT_EQ(value->options().HasExtension(zv::lex), row.lex != nullptr);
    if (row.lex) {
      EXPECT_EQ(value->options().GetExtension(zv::lex), row.lex);
    }
  }
  for (const auto& [name, count] : seen) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detail::pool().FindEnumTypeByName(name)->value_count(), count);
  }
}

// Every message and enum of the files, nested ones included, has rows, and
// nothing else does.
inline void check_everything_tabled(const schema_set& set) {
  std::set<std::string> tabled_messages, tabled_enums;
  for (const auto& row : set.fields) tabled_messages.insert(row.message);
  for (const auto& row : set.enums) tabled_enums.insert(row.type);
  std::set<std::string> messages, enums;
  for (const auto& row : set.files) {
    const auto* file = detail::pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr) << row.name;
    for (int i = 0; i < file->message_type_count(); ++i) detail::collect(file->message_type(i), messages, enums);
    for (int i = 0; i < file->enum_type_count(); ++i) enums.insert(file->enum_type(i)->full_name());
  }
  for (const auto& name : set.empty_messages) {
    const auto* message = detail::pool().FindMessageTypeByName(name);
    ASSERT_NE(message, nullptr) << name;
    EXPECT_EQ(message->field_count(), 0) << name;
    tabled_messages.insert(name);
  }
  EXPECT_EQ(tabled_messages, messages);
  EXPECT_EQ(tabled_enums, enums);
}

inline void check_extensions(const schema_set& set) {
  std::set<std::string> files;
  for (const auto& row : set.files) files.insert(row.name);
  int declared = 0;
  for (const auto& name : files) declared += detail::pool().FindFileByName(name)->extension_count();
  EXPECT_EQ(declared, static_cast<int>(set.extensions.size()));
  for (const auto& row : set.extensions) {
    SCOPED_TRACE(row.name);
    const auto* ext = detail::pool().FindExtensionByName(row.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(files.count(ext->file()->name()), 1u);
    EXPECT_EQ(ext->containing_type()->full_name(), row.extendee);
    EXPECT_EQ(ext->number(), row.number);
    EXPECT_EQ(ext->label(), google::protobuf::FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_EQ(detail::type_of(ext), row.type);
    if (row.def) {
      EXPECT_EQ(detail::default_of(ext), row.def);
    }
    EXPECT_FALSE(ext->has_default_value());
  }
}

}  // namespace schema_tables

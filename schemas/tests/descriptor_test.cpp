// The compiled schema descriptors against the transcribed schema tables: every
// file, message, field, enum value and option as the other programs expect.

#include "schema_tables.hpp"
#include "schemas/annotation.pb.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;

struct file_row {
  const char* name;
  std::vector<std::string> imports;  // in declaration order
};

const file_row files[] = {
    {"annotation.proto", {"google/protobuf/descriptor.proto"}},
    {"error.proto", {"annotation.proto"}},
    {"application.proto", {"annotation.proto", "error.proto"}},
    {"lexmap.proto", {}},
    {"action.proto", {"annotation.proto"}},
    {"config_mode.proto", {"annotation.proto"}},
    {"qeskan_comment.proto", {}},
    {"log.proto", {"annotation.proto"}},
    {"socket.proto", {}},
    {"network.proto", {}},
    {"pair.proto", {}},
    {"connection_match.proto", {}},
    {"protocol.proto", {}},
    {"dnsxl.proto", {}},
    {"url_category.proto", {"annotation.proto"}},
    {"list.proto",
     {"annotation.proto", "network.proto", "scan_report.proto", "socket.proto", "url_category.proto",
      "protocol.proto", "pair.proto", "connection_match.proto", "dnsxl.proto"}},
    {"scan_report.proto", {"annotation.proto"}},
};

// Fields whose default is declared in the schema; all others take protobuf's.
const std::set<std::string> declared_defaults = {
    "zv.ScanReport.cured", "zv.ScanReport.cured_by_deletion", "zv.ScanReport.boot"};

const std::map<std::string, zv::LexHint> field_hints = {{"zv.PathList.path", zv::HINT_ABSPATH}};

const std::set<std::string> extensible_records = {"zv.AppInfo", "zv.AppStat", "zv.AppConfig"};

const gp::DescriptorPool& pool() { return *gp::DescriptorPool::generated_pool(); }

std::string type_of(const gp::FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

std::string default_of(const gp::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING: return f->default_value_string();
    case gp::FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    case gp::FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case gp::FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case gp::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f->default_value_uint32());
    case gp::FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case gp::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f->default_value_uint64());
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: return f->default_value_double() == 0 ? "0" : "?";
    default: return "?";
  }
}

TEST(SchemaDescriptor, FilesHavePackageSyntaxOptionAndImports) {
  for (const auto& row : files) {
    SCOPED_TRACE(row.name);
    const auto* file = pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "zv");
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->options().objc_class_prefix(), "ZRV");
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
  }
}

TEST(SchemaDescriptor, FieldsMatchTables) {
  std::map<std::string, int> rows_per_message;
  for (const auto& row : schema_tables::fields) {
    const std::string full = std::string(row.message) + "." + row.name;
    SCOPED_TRACE(full);
    ++rows_per_message[row.message];
    const auto* message = pool().FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->file()->name(), row.file);
    const auto* field = message->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->label(), row.label);
    EXPECT_EQ(type_of(field), row.type);
    EXPECT_FALSE(field->is_packed());
    if (row.def) {
      EXPECT_EQ(default_of(field), row.def);
    }
    EXPECT_EQ(field->has_default_value(), declared_defaults.count(full) == 1);
    if (row.oneof) {
      ASSERT_NE(field->containing_oneof(), nullptr);
      EXPECT_EQ(field->containing_oneof()->name(), row.oneof);
    } else {
      EXPECT_EQ(field->containing_oneof(), nullptr);
    }
    const auto hint = field_hints.find(full);
    EXPECT_EQ(field->options().HasExtension(zv::hint), hint != field_hints.end());
    if (hint != field_hints.end()) {
      EXPECT_EQ(field->options().GetExtension(zv::hint), hint->second);
    }
  }
  for (const auto& [name, count] : rows_per_message) {
    SCOPED_TRACE(name);
    const auto* message = pool().FindMessageTypeByName(name);
    EXPECT_EQ(message->field_count(), count);
    EXPECT_EQ(message->options().HasExtension(zv::app), false);
    EXPECT_EQ(message->options().GetExtension(zv::app), 0);
    EXPECT_EQ(message->options().GetExtension(zv::ini_section), "");
    if (extensible_records.count(name)) {
      ASSERT_EQ(message->extension_range_count(), 1);
      EXPECT_EQ(message->extension_range(0)->start, 1);
      EXPECT_EQ(message->extension_range(0)->end, 1000);  // exclusive
    } else {
      EXPECT_EQ(message->extension_range_count(), 0);
    }
  }
}

TEST(SchemaDescriptor, EnumValuesMatchTablesInDeclarationOrder) {
  std::map<std::string, int> seen;
  for (const auto& row : schema_tables::enums) {
    SCOPED_TRACE(std::string(row.type) + " " + row.name);
    const auto* type = pool().FindEnumTypeByName(row.type);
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
    EXPECT_EQ(pool().FindEnumTypeByName(name)->value_count(), count);
  }
}

TEST(SchemaDescriptor, EveryMessageAndEnumOfTheFilesIsTabled) {
  std::set<std::string> messages, enums;
  for (const auto& row : schema_tables::fields) messages.insert(row.message);
  for (const auto& row : schema_tables::enums) enums.insert(row.type);
  std::size_t file_messages = 0, file_enums = 0;
  for (const auto& row : files) {
    const auto* file = pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* message = file->message_type(i);
      EXPECT_EQ(messages.count(message->full_name()), 1u) << message->full_name();
      EXPECT_EQ(message->nested_type_count(), 0) << message->full_name();
      file_enums += message->enum_type_count();
      ++file_messages;
    }
    for (int i = 0; i < file->enum_type_count(); ++i)
      EXPECT_EQ(enums.count(file->enum_type(i)->full_name()), 1u) << file->enum_type(i)->full_name();
    file_enums += file->enum_type_count();
  }
  EXPECT_EQ(file_messages, messages.size());
  EXPECT_EQ(file_enums, enums.size());
}

TEST(SchemaDescriptor, AnnotationExtensions) {
  const auto* file = pool().FindFileByName("annotation.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->message_type_count(), 0);
  ASSERT_EQ(file->extension_count(), static_cast<int>(std::size(schema_tables::extensions)));
  for (const auto& row : schema_tables::extensions) {
    SCOPED_TRACE(row.name);
    const auto* ext = pool().FindExtensionByName(row.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->file(), file);
    EXPECT_EQ(ext->containing_type()->full_name(), row.extendee);
    EXPECT_EQ(ext->number(), row.number);
    EXPECT_EQ(ext->label(), gp::FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_EQ(type_of(ext), row.type);
    EXPECT_EQ(default_of(ext), row.def);
    EXPECT_FALSE(ext->has_default_value());
  }
}

}  // namespace

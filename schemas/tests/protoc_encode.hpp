#pragma once
// Encodes text-format messages with protoc itself, so that golden bytes never
// come from the serializer under test.

#include <google/protobuf/descriptor.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace schema_test {

// The wire bytes of `text` (protobuf text format) as a message of `type`,
// read by protoc with all of `files` loaded (files that import the one
// declaring `type`, so that the text may name their extensions); throws when
// protoc refuses the text.
inline std::string protoc_encode(const std::string& type, const std::string& text,
                                 std::initializer_list<std::string> files) {
  const temp_dir_t scratch;
  if (scratch.path().empty()) throw std::runtime_error("mkdtemp failed");
  const std::string in_path = scratch / "in.txt", out_path = scratch / "out.bin";
  put_file(in_path, text);
  const int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in_fd < 0 || out_fd < 0) throw std::runtime_error("open failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<std::string> args = {ZV_PROTOC, "--encode=" + type, "-I", ZV_SCHEMAS_DIR, "-I", ZV_PROTOBUF_INCLUDE};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ZV_PROTOC, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  close(in_fd);
  close(out_fd);

  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("protoc --encode=" + type + " refused: " + text);
  return get_file(out_path);
}

// As above with one file: the one that declares `type`, or `file` when given.
inline std::string protoc_encode(const std::string& type, const std::string& text, const std::string& file = "") {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!desc) throw std::runtime_error("no message type " + type);
  return protoc_encode(type, text, {file.empty() ? desc->file()->name() : file});
}

}  // namespace schema_test

#pragma once
// Encodes text-format messages with protoc itself, so that golden bytes never
// come from the serializer under test.

#include <google/protobuf/descriptor.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace schema_test {

// The wire bytes of `text` (protobuf text format) as a message of `type`,
// read by protoc with all of `files` loaded (files that import the one
// declaring `type`, so that the text may name their extensions); throws when
// protoc refuses the text.
inline std::string protoc_encode(const std::string& type, const std::string& text,
                                 std::initializer_list<std::string> files) {
  char in_path[] = "/tmp/zv_protoc_in_XXXXXX";
  char out_path[] = "/tmp/zv_protoc_out_XXXXXX";
  const int in_fd = mkostemp(in_path, O_CLOEXEC);
  const int out_fd = mkostemp(out_path, O_CLOEXEC);
  if (in_fd < 0 || out_fd < 0) throw std::runtime_error("mkstemp failed");
  if (write(in_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write failed");
  lseek(in_fd, 0, SEEK_SET);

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

  std::ifstream out(out_path, std::ios::binary);
  std::stringstream bytes;
  bytes << out.rdbuf();
  unlink(in_path);
  unlink(out_path);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("protoc --encode=" + type + " refused: " + text);
  return bytes.str();
}

// As above with one file: the one that declares `type`, or `file` when given.
inline std::string protoc_encode(const std::string& type, const std::string& text, const std::string& file = "") {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!desc) throw std::runtime_error("no message type " + type);
  return protoc_encode(type, text, {file.empty() ? desc->file()->name() : file});
}

}  // namespace schema_test

// Shared helpers of the engine tests: a private temporary directory, a settings
// block, table creation from a compact field list and running enginectl.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "engine/field.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "engine/table_impl.h"  // the engine's tests look inside a table

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexa-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_init(&s_);
  }

  void TearDown() override {
    engine_set_error(&s_, 0);
    settings_release(&s_);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  Table* create(const std::string& name, std::initializer_list<FieldDef> fields) {
    std::vector<FieldDef> defs(fields);
    defs.push_back({nullptr, 0, 0, 0});
    return table_create(&s_, path(name).c_str(), defs.data(), nullptr);
  }

  // A table of `count` character fields F0, F1, ... of `width` bytes each, with the tags
  // when given: long records from few lines.
  Table* create_wide(const std::string& name, int count, int width, const TagDef* tags = nullptr) {
    std::vector<std::string> names(static_cast<size_t>(count));
    std::vector<FieldDef> defs;
    for (size_t i = 0; i < names.size(); i++) {
      names[i] = "F" + std::to_string(i);
      defs.push_back({names[i].c_str(), 'C', width, 0});
    }
    defs.push_back({nullptr, 0, 0, 0});
    return table_create(&s_, path(name).c_str(), defs.data(), tags);
  }

  // Appends one record whose fields get the given texts (memo fields as memo values).
  int append(Table* t, std::initializer_list<const char*> values) {
    int rc = table_begin_append(t, 0);
    if (rc != 0) return rc;
    table_blank(t);
    int32_t i = 1;
    for (const char* v : values) {
      FieldDesc* f = field_by_number(t, i++);
      if (f->memo != nullptr) {
        memo_assign(f, v, static_cast<int32_t>(std::strlen(v)));
      } else {
        field_assign_str(f, v);
      }
    }
    return table_append(t);
  }

  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Runs a shell command and returns its standard output; `status` gets the exit status.
  static std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  }

  std::string field_string(Table* t, const char* name) {
    FieldDesc* f = field_by_name(t, name);
    return f == nullptr ? std::string() : std::string(field_ptr(f), f->length);
  }

  EngineSettings s_;
  std::string dir_;
};

// True when a forked process finds a write lock of ours covering the range.
// An fcntl write-lock request for a byte range.
inline struct flock write_lock_request(int64_t offset, int64_t length) {
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  return request;
}

inline bool lock_seen_by_other_process(const std::string& file, int64_t offset, int64_t length) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(file.c_str(), O_RDWR);
    struct flock probe = write_lock_request(offset, length);
    const bool seen = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    _exit(seen ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool have_program(const char* program) { return access(program, X_OK) == 0; }

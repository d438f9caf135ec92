// Running the tools as programs in temporary directories.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tooltest {

inline std::string tool(const char* name) {
  return std::string(VEXA_BINARY_DIR) + "/tools/" + name;
}

struct Outcome {
  int status;
  std::string out;
};

// Runs a shell command; standard output (and standard error when `with_stderr`).
inline Outcome run(const std::string& command, bool with_stderr = true) {
  Outcome r{-1, {}};
  FILE* pipe = popen((command + (with_stderr ? " 2>&1" : "")).c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  int rc = pclose(pipe);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Changes bytes of record `recno` of a .dbf behind the engine's back (no tag follows): the
// kind of damage a torn or stray write leaves. false when the file could not be written.
inline bool poke_record(const std::string& dbf, int32_t recno, int offset,
                        const std::string& bytes) {
  std::fstream f(dbf, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char h[12];
  f.read(reinterpret_cast<char*>(h), sizeof h);
  const long header = h[8] | (h[9] << 8), length = h[10] | (h[11] << 8);
  f.seekp(header + (recno - 1) * length + offset);
  f.write(bytes.data(), (std::streamsize)bytes.size());
  return f.good();
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vexatoolsXXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
  }
  ~TempDir() { run("chmod -R u+w '" + dir_ + "'; rm -rf '" + dir_ + "'"); }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // A command run in the directory.
  std::string in(const std::string& command) const { return "cd '" + dir_ + "' && " + command; }

 private:
  std::string dir_;
};

}  // namespace tooltest

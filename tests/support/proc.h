// Reading a process's resources from /proc, for the tests and benchmarks that watch the helper.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qel::testing {

// The entries of a folder such as /proc/PID/fd or /proc/PID/task.
inline size_t dirEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmSize"); -1 when it cannot be read.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Minor page faults the process has taken so far (field 10 of /proc/PID/stat); -1 when it
// cannot be read.
inline long long minorFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name before the fields may hold spaces, but not after its closing parenthesis.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string v;
  for (int field = 3; field <= 10; ++field) {
    if (!(fields >> v)) return -1;
  }
  return std::stoll(v);
}

}  // namespace qel::testing

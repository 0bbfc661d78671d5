// Reading a process's resources from /proc, for the tests and benchmarks that watch the helper.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <fstream>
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

}  // namespace qel::testing

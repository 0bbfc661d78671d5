/*
 * Formats each log call as one line of key=value pairs, with time and level first, and hands the
 * finished line to the logger's sink. The default sink writes that line to standard error.
 */
#include "foundation/log.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/format.h"
#include "foundation/time.h"

namespace qel {

namespace {

// Loops over partial writes until the line is out. It retries on EINTR and silently drops the rest
// on any other error.
void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Logger::Logger() : sink_(writeStderr) {}

const Logger& Logger::standard() {
  static const Logger logger;
  return logger;
}

std::string logValue(std::string_view v) {
  std::string quoted = fmt::quote(v);
  // A value stays plain only when quoting added nothing but the two quote marks and it holds no
  // space, '=' or '"'. For example, abc stays abc, while a b comes back quoted.
  bool plain = !v.empty() && quoted.size() == v.size() + 2 &&
               v.find_first_of(" =\"") == std::string_view::npos;
  return plain ? std::string(v) : quoted;
}

void Logger::log(std::string_view level, std::string_view msg,
                 std::initializer_list<Attr> attrs) const {
  std::string line = "time=" + formatLogTime(Time::now());
  line += " level=";
  line += level;
  line += " msg=";
  line += logValue(msg);
  for (const auto& [key, value] : attrs) {
    line.push_back(' ');
    line += logValue(key);
    line.push_back('=');
    line += logValue(value);
  }
  line.push_back('\n');
  sink_(line);
}

}  // namespace qel

// Structured log lines on standard error:
//   time=2026-12-16T06:40:05.123Z level=INFO msg=computer_helper_listening network=unix
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

class Logger {
 public:
  using Attr = std::pair<std::string_view, std::string_view>;
  using Sink = std::function<void(std::string_view line)>;

  // Writes each line to standard error in one write.
  Logger();
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log("INFO", msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log("WARN", msg, attrs);
  }

  // The process-wide logger used where none was given.
  static const Logger& standard();

 private:
  void log(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  Sink sink_;
};

// A value as a log line shows it: bare, or quoted when empty or holding spaces, quotes, '=' or
// characters that do not print.
std::string logValue(std::string_view v);

}  // namespace qel

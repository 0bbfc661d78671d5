/*
 * Maps the loosely spelled button, modifier and delivery fields onto fixed names, checks a mode
 * against a capability list, and turns any Error into its wire form. Every name match goes through
 * trimLower first, so spacing and case never matter.
 */
#include "contract/normalize.h"

#include <cctype>

#include "contract/errors.h"

namespace qel::contract {

std::string trimLower(std::string_view s) {
  // The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  // tolower works byte by byte; only ASCII letters change, so multibyte UTF-8 text passes through
  // unchanged.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string NormalizeButton(std::string_view button) {
  std::string b = trimLower(button);
  if (b == "right" || b == "middle") return b;
  return "left";
}

std::vector<std::string> NormalizeModifiers(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string n = trimLower(name);
    // Example: {" Command", "OPT", "fn", "cmd"} becomes {"cmd", "alt", "cmd"}. "fn" matches no
    // alias and is dropped, and both spellings of cmd stay.
    if (n == "cmd" || n == "command" || n == "meta" || n == "super" || n == "win") {
      out.emplace_back("cmd");
    } else if (n == "shift") {
      out.emplace_back("shift");
    } else if (n == "ctrl" || n == "control") {
      out.emplace_back("ctrl");
    } else if (n == "alt" || n == "option" || n == "opt") {
      out.emplace_back("alt");
    }
  }
  return out;
}

DeliveryMode NormalizeDelivery(std::string_view delivery) {
  // Returns an owned copy of kForeground or kBackground.
  return std::string(delivery == kForeground ? kForeground : kBackground);
}

std::vector<std::string> DeliveryModeNames(std::initializer_list<std::string_view> modes) {
  return std::vector<std::string>(modes.begin(), modes.end());
}

bool Capabilities::SupportsDelivery(std::string_view mode) const {
  for (const std::string& m : deliveryModes) {
    if (m == mode) return true;
  }
  return false;
}

HelperError toWire(const Error& err) {
  // A coded error anywhere in the chain is returned as it is, with its own code and message.
  if (const HelperError* h = err.helperError()) return *h;
  return HelperError{std::string(code::kInternal), err.text()};
}

}  // namespace qel::contract

/*
 * Case-folds UTF-8 text for the scripts that window titles commonly use, filters a window list by
 * application, title and focus, and builds an application list from a process directory.
 * filterWindows folds both the query and each window's fields through foldCase, so both sides are
 * compared in the same lowered form.
 */
#include "linux/listings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/utf8.h"

namespace qel::linux_backend {

namespace {

// Maps one code point to its lower-case form by range arithmetic, and returns anything it does not
// match unchanged. Latin-1 capitals 0xC0 to 0xDE sit 32 below their small letters, with the
// multiplication sign 0xD7 skipped.
uint32_t lowerRune(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs capitals and small letters; the run 0x139-0x148 and 0x179-0x17E
    // put the capital on odd code points.
    bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // For example, 0x100 is even and lies outside the odd runs, so it becomes 0x101. 0x139 lies
    // inside the first odd run and is odd, so it becomes 0x13A.
    if (oddCapitals ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c == 0x17F) return 's';                                 // long s folds to s
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c == 0x3C2) return 0x3C3;                 // final sigma folds to sigma
  if (c == 0x212A) return 'k';                  // Kelvin sign
  if (c == 0x212B) return 0xE5;                 // Angstrom sign
  if (c >= 0x410 && c <= 0x42F) return c + 32;  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s, i);
    if (!r.valid || r.len == 4) {
      // Characters beyond the scripts folded here, and stray bytes, are kept as they are.
      out.append(s.substr(i, r.len));
    } else {
      out += utf8::encode(lowerRune(r.cp));
    }
    i += r.len;
  }
  return out;
}

std::vector<contract::Window> filterWindows(const std::vector<contract::Window>& windows,
                                            std::string_view app, std::string_view title,
                                            bool focused) {
  // An empty app or title puts no filter on that field. The app must match whole after folding,
  // while the title only needs to contain the folded query.
  std::string wantApp = foldCase(app), wantTitle = foldCase(title);
  std::vector<contract::Window> out;
  for (const contract::Window& w : windows) {
    if (!app.empty() && foldCase(w.app) != wantApp) continue;
    if (!title.empty() && foldCase(w.title).find(wantTitle) == std::string::npos) continue;
    if (focused && !w.focused) continue;
    out.push_back(w);
  }
  return out;
}

std::vector<contract::Application> procApplications(const std::string& proc) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    std::error_code typeEc;
    // Symbolic links are skipped. The error code lets an entry that vanished read as not a
    // directory instead of throwing.
    if (entry.is_directory(typeEc) && !entry.is_symlink(typeEc)) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Names sort as strings, so directory 10 comes before 9.
  std::sort(names.begin(), names.end());
  std::vector<contract::Application> out;
  for (const std::string& name : names) {
    std::ifstream in(proc + "/" + name + "/comm");
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    std::string comm = ss.str();
    auto notSpace = [](unsigned char ch) { return !std::isspace(ch); };
    comm.erase(comm.begin(), std::find_if(comm.begin(), comm.end(), notSpace));
    // Trims leading and trailing whitespace, such as the newline that ends the comm file.
    comm.erase(std::find_if(comm.rbegin(), comm.rend(), notSpace).base(), comm.end());
    int64_t pid = 0;
    bool digits = !name.empty() && std::all_of(name.begin(), name.end(),
                                               [](char ch) { return ch >= '0' && ch <= '9'; });
    // A directory whose name is not all digits keeps pid 0. So does a number too large for
    // int64_t, since from_chars leaves pid untouched on overflow.
    if (digits) std::from_chars(name.data(), name.data() + name.size(), pid);
    out.push_back(contract::Application{comm, pid, ""});
  }
  return out;
}

}  // namespace qel::linux_backend

// The key vocabulary shared by every input mechanism: names, the character rule and chords.
#include "linux/keys.h"

#include <cctype>

#include "contract/errors.h"
#include "contract/normalize.h"
#include "foundation/format.h"
#include "foundation/utf8.h"

namespace qel::keys {

using contract::helperError;
using contract::trimLower;
using contract::code::kInvalidKey;

namespace {

// One row per canonical modifier name, with its keysym and its core-protocol mask bit;
// modifierStateBits ORs the bits of every name it matches.
struct Modifier {
  std::string_view name;
  uint32_t keysym;
  uint16_t bit;
};
constexpr Modifier kModifiers[] = {{"shift", kShiftL, 0x01},
                                   {"ctrl", kControlL, 0x04},
                                   {"alt", kAltL, 0x08},
                                   {"cmd", kSuperL, 0x40}};

struct Name {
  std::string_view name;
  uint32_t keysym;
};
// Several names share one keysym as aliases, and the first match wins; names are lower-case
// because namedKeysym trims and lower-cases its input before looking them up.
constexpr Name kNames[] = {
    {"backspace", 0xFF08},    {"tab", 0xFF09},      {"enter", 0xFF0D},     {"return", 0xFF0D},
    {"esc", 0xFF1B},          {"escape", 0xFF1B},   {"home", 0xFF50},      {"left", 0xFF51},
    {"arrowleft", 0xFF51},    {"up", 0xFF52},       {"arrowup", 0xFF52},   {"right", 0xFF53},
    {"arrowright", 0xFF53},   {"down", 0xFF54},     {"arrowdown", 0xFF54}, {"pageup", 0xFF55},
    {"page_up", 0xFF55},      {"prior", 0xFF55},    {"pagedown", 0xFF56},  {"page_down", 0xFF56},
    {"next", 0xFF56},         {"end", 0xFF57},      {"print", 0xFF61},     {"printscreen", 0xFF61},
    {"print_screen", 0xFF61}, {"insert", 0xFF63},   {"ins", 0xFF63},       {"menu", 0xFF67},
    {"numlock", 0xFF7F},      {"num_lock", 0xFF7F}, {"shift", kShiftL},    {"ctrl", kControlL},
    {"control", kControlL},   {"capslock", 0xFFE5}, {"caps_lock", 0xFFE5}, {"alt", kAltL},
    {"opt", kAltL},           {"option", kAltL},    {"cmd", kSuperL},      {"command", kSuperL},
    {"meta", kSuperL},        {"super", kSuperL},   {"win", kSuperL},      {"delete", 0xFFFF},
    {"del", 0xFFFF},          {"space", 0x20},      {"spacebar", 0x20},
};

bool isModifier(uint32_t keysym) {
  return keysym == kShiftL || keysym == kControlL || keysym == kAltL || keysym == kSuperL;
}

}  // namespace

// Names match exactly and case-sensitively; unknown names are skipped and a repeated name yields
// its keysym twice.
std::vector<uint32_t> modifierKeysyms(const std::vector<std::string>& modifiers) {
  std::vector<uint32_t> out;
  for (const std::string& m : modifiers) {
    for (const Modifier& k : kModifiers) {
      if (k.name == m) out.push_back(k.keysym);
    }
  }
  return out;
}

uint16_t modifierStateBits(const std::vector<std::string>& modifiers) {
  uint16_t bits = 0;
  for (const std::string& m : modifiers) {
    for (const Modifier& k : kModifiers) {
      if (k.name == m) bits |= k.bit;
    }
  }
  return bits;
}

uint16_t modifierKeysymState(uint32_t keysym) {
  for (const Modifier& k : kModifiers) {
    if (k.keysym == keysym) return k.bit;
  }
  return 0;
}

// Printable ASCII and Latin-1 map to themselves (0xE9 gives 0xE9), line feed and carriage return
// both give enter, tab gives tab, and code points from 0x100 gain 0x01000000 (U+03A9 gives
// 0x010003A9); other control characters give nullopt.
std::optional<uint32_t> xKeysym(uint32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c == 0x0A || c == 0x0D) return 0xFF0D;
  if (c == 0x09) return 0xFF09;
  if (c >= 0x100 && c <= 0x10FFFF) return 0x01000000 + c;
  return std::nullopt;
}

std::optional<uint32_t> namedKeysym(std::string_view text) {
  std::string name = trimLower(text);
  for (const Name& n : kNames) {
    if (n.name == name) return n.keysym;
  }
  // "F12" becomes "f12", n = 12, keysym 0xFFBE + 11; "f0" and "f01" fail the leading-zero test, a
  // non-digit such as "fx" returns nullopt at once, and "f25" falls through to the character rule,
  // which refuses its three code points.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    if (name[1] != '0' && n >= 1 && n <= 24) return 0xFFBE + static_cast<uint32_t>(n) - 1;
  }
  // The character rule reads the untrimmed text, so " a" is two code points and is refused, while
  // "f" alone is the letter.
  std::vector<uint32_t> cps = utf8::codepoints(text);
  if (cps.size() != 1) return std::nullopt;
  return xKeysym(cps[0]);
}

// Splits on every '+', so "ctrl+" ends in an empty part; empty parts are skipped, and when the
// last part is empty no key is set and the chord is refused.
Result<KeyChord> parseKeyChord(std::string_view chord) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = chord.find('+', start);
    // When no '+' remains, a length of npos takes the rest of the chord.
    parts.push_back(chord.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  KeyChord out;
  bool haveKey = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (trimLower(parts[i]).empty()) continue;
    std::optional<uint32_t> k = namedKeysym(parts[i]);
    if (!k) return helperError(kInvalidKey, fmt::sprintf("unknown key %q", {parts[i]}));
    // Only the last part is the key, so a lone "shift" is accepted as a key, while a non-modifier
    // before the last part is an error.
    if (i + 1 == parts.size()) {
      out.key = *k;
      haveKey = true;
    } else if (isModifier(*k)) {
      out.modifiers.push_back(*k);
    } else {
      return helperError(kInvalidKey,
                         fmt::sprintf("%q is not a modifier in key %q", {parts[i], chord}));
    }
  }
  if (!haveKey) return helperError(kInvalidKey, fmt::sprintf("key %q names no key", {chord}));
  return out;
}

}  // namespace qel::keys

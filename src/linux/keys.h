// The key vocabulary every input mechanism shares: key names, the character-to-keysym rule,
// the modifier keysyms and the key-chord grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace qel::keys {

inline constexpr uint32_t kShiftL = 0xFFE1, kControlL = 0xFFE3, kAltL = 0xFFE9, kSuperL = 0xFFEB;

// The keysyms of canonical modifier names ("shift", "ctrl", "alt", "cmd"), in order; other
// names are skipped.
std::vector<uint32_t> modifierKeysyms(const std::vector<std::string>& modifiers);
// The core protocol's modifier mask bits of canonical names, and of one modifier keysym.
uint16_t modifierStateBits(const std::vector<std::string>& modifiers);
uint16_t modifierKeysymState(uint32_t keysym);

std::optional<uint32_t> xKeysym(uint32_t codepoint);
// A key name (trimmed, any case) or else exactly one character.
std::optional<uint32_t> namedKeysym(std::string_view text);

struct KeyChord {
  std::vector<uint32_t> modifiers;
  uint32_t key = 0;
};
// "ctrl+shift+t": modifiers, then one key; INVALID_KEY otherwise.
Result<KeyChord> parseKeyChord(std::string_view chord);

}  // namespace qel::keys

// The canonical digest of a tool call's arguments, identical on both sides of the socket however
// the arguments were re-encoded in between.
#pragma once

#include <string>
#include <string_view>

#include "foundation/crypto.h"

namespace qel {

// The canonical JSON form of `arguments`: the first JSON value with object keys sorted byte-wise
// and numbers kept as written, or, when there is no such value, the whole text as one JSON
// string.
std::string CanonicalArgumentsText(std::string_view arguments);

// SHA-256 of the canonical JSON form of `arguments`: the first JSON value with object keys
// sorted and numbers kept as written, or, when there is no such value, the whole text as one
// JSON string.
Digest CanonicalArgumentsDigest(std::string_view arguments);

// The same digest as 64 lowercase hexadecimal digits.
std::string CanonicalArgumentsHash(std::string_view arguments);

// The risk classes a grant may carry.
bool IsRiskLevel(std::string_view risk);

}  // namespace qel

#include "foundation/canonical.h"

#include "foundation/crypto.h"
#include "foundation/json.h"

namespace qel {

std::string CanonicalArgumentsText(std::string_view arguments) {
  std::string canonical;
  Result<json::Value> v = json::parseFirst(arguments);
  if (v.ok()) {
    json::writeCanonical(canonical, *v);
  } else {
    // Undecodable arguments still get a stable digest: that of their text as one JSON string.
    json::writeString(canonical, arguments);
  }
  return canonical;
}

Digest CanonicalArgumentsDigest(std::string_view arguments) {
  return sha256(CanonicalArgumentsText(arguments));
}

std::string CanonicalArgumentsHash(std::string_view arguments) {
  return hexEncode(CanonicalArgumentsDigest(arguments));
}

bool IsRiskLevel(std::string_view risk) {
  return risk == "low" || risk == "medium" || risk == "high" || risk == "critical";
}

}  // namespace qel

// The canonical hash of approval arguments: any bytes hash, and a canonical form hashes like
// the text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/canonical.h"
#include "foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string hash = qel::CanonicalArgumentsHash(in);
  if (hash.size() != 64) std::abort();
  qel::Result<qel::json::Value> v = qel::json::parseFirst(in);
  if (v.ok()) {
    std::string canonical;
    qel::json::writeCanonical(canonical, *v);
    if (qel::CanonicalArgumentsHash(canonical) != hash) std::abort();
  }
  return 0;
}

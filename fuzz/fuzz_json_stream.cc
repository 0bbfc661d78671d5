// The stream framer: the bytes arrive in pieces whose sizes the input chooses, under a size
// limit it also chooses. Every value decoded must write out as JSON that decodes to itself.
// Then the same bytes through the parse that leaves one member undecoded, which must accept
// exactly what the whole parse accepts and agree with it on the member and on the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace {

void checkWithoutMember(std::string_view in) {
  qel::Result<qel::json::Value> whole = qel::json::parseFirst(in);
  qel::Result<qel::json::WithoutMember> split = qel::json::parseWithoutMember(in, "result");
  if (whole.ok() != split.ok()) std::abort();
  if (!whole.ok()) return;
  if (!split->member) return;  // nothing taken apart: the whole is parsed as usual
  const qel::json::Value* member = whole->find("result");
  if (member == nullptr) std::abort();
  qel::Result<qel::json::Value> taken = qel::json::parseFirst(*split->member);
  if (!taken.ok() || qel::json::toString(*taken) != qel::json::toString(*member)) std::abort();
  std::erase_if(whole->members, [](const qel::json::Member& m) { return m.key == "result"; });
  if (qel::json::toString(split->rest) != qel::json::toString(*whole)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] % 17 + 1;
  size_t limit = data[1] < 128 ? SIZE_MAX : size_t{data[1]} * 8;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t at = 0;
  qel::json::StreamDecoder d([&](char* buf, size_t cap) -> qel::Result<size_t> {
    size_t n = std::min({cap, piece, in.size() - at});
    std::copy_n(in.data() + at, n, buf);
    at += n;
    return n;
  });
  d.setMaxBytes(limit);
  for (int i = 0; i < 64; ++i) {
    qel::Result<qel::json::Value> v = d.next();
    if (!v.ok()) break;
    std::string once = qel::json::toString(*v);
    qel::Result<qel::json::Value> again = qel::json::parseFirst(once);
    if (!again.ok() || qel::json::toString(*again) != once) std::abort();
  }
  checkWithoutMember(in);
  return 0;
}

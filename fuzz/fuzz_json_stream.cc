// The stream framer: the bytes arrive in pieces whose sizes the input chooses, under a size
// limit it also chooses. Every value decoded must write out as JSON that decodes to itself.
// Then the same bytes through the parse that leaves one member undecoded, which must accept
// exactly what the whole parse accepts and agree with it on the member and on the rest; and
// through the same parse done as the bytes arrive in pieces, which must give what it gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace {

void checkScan(std::string_view in, size_t piece,
               const qel::Result<qel::json::WithoutMember>& split) {
  qel::json::MemberScan scan("result");
  std::string so_far;  // moves as it grows, as a read buffer does
  for (size_t at = 0; at < in.size(); at += piece) {
    std::string longer(in.substr(0, std::min(in.size(), at + piece)));
    so_far.swap(longer);
    scan.feed(so_far);
  }
  std::string all(in);
  qel::Result<qel::json::WithoutMember> got = scan.finish(all);
  if (got.ok() != split.ok()) std::abort();
  if (!got.ok()) {
    if (got.error().text() != split.error().text()) std::abort();
    return;
  }
  if (got->member.has_value() != split->member.has_value()) std::abort();
  if (got->member && (*got->member != *split->member ||
                      got->member->data() - all.data() != split->member->data() - in.data())) {
    std::abort();
  }
  if (qel::json::toString(got->rest) != qel::json::toString(split->rest)) std::abort();
}

void checkWithoutMember(std::string_view in, size_t piece) {
  qel::Result<qel::json::Value> whole = qel::json::parseFirst(in);
  qel::Result<qel::json::WithoutMember> split = qel::json::parseWithoutMember(in, "result");
  checkScan(in, piece, split);
  checkScan(in, std::max<size_t>(in.size(), 1), split);  // in one part: every name read in place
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
  checkWithoutMember(in, piece);
  return 0;
}

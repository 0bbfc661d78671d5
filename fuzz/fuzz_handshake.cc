// The handshake messages as the server reads them: framed under the handshake's size limit,
// decoded as a request, its params as an answer, the answer's proof as hexadecimal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/crypto.h"
#include "foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  qel::json::StreamDecoder d([&](char* buf, size_t cap) -> qel::Result<size_t> {
    size_t n = std::min(cap, in.size() - at);
    std::copy_n(in.data() + at, n, buf);
    at += n;
    return n;
  });
  d.setMaxBytes(8 << 10);
  for (int i = 0; i < 2; ++i) {
    qel::Result<qel::json::Value> v = d.next();
    if (!v.ok()) return 0;
    qel::Result<qel::contract::Request> req = qel::contract::decode<qel::contract::Request>(*v);
    if (!req.ok()) return 0;
    qel::Result<qel::contract::AuthAnswer> a =
        qel::contract::decode<qel::contract::AuthAnswer>(req->params);
    if (a.ok()) (void)qel::hexDecode(a->proof);
  }
  return 0;
}

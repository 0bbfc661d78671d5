// Record decoding: requests, launch records and every parameter record a method reads. A
// decoded record must encode, and decode again to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/json.h"

namespace {

using namespace qel::contract;

template <class T>
void roundtrip(const qel::json::Value& v) {
  qel::Result<T> r = decode<T>(v);
  if (!r.ok()) return;
  qel::Result<std::string> once = encode(*r);
  if (!once.ok()) return;  // a float JSON cannot hold
  qel::Result<T> back = decode<T>(Raw{*once});
  if (!back.ok()) std::abort();
  qel::Result<std::string> twice = encode(*back);
  if (!twice.ok() || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  qel::Result<qel::json::Value> v = qel::json::parseFirst(in);
  if (!v.ok()) return 0;
  switch (data[0] % 10) {
    case 0:
      return roundtrip<Request>(*v), 0;
    case 1:
      return roundtrip<LaunchBootstrap>(*v), 0;
    case 2:
      return roundtrip<AuthorizedAction>(*v), 0;
    case 3:
      return roundtrip<AuthorizedClipboard>(*v), 0;
    case 4:
      return roundtrip<ApprovalGrant>(*v), 0;
    case 5:
      return roundtrip<Target>(*v), 0;
    case 6:
      return roundtrip<WindowQuery>(*v), 0;
    case 7:
      return roundtrip<ObserveOptions>(*v), 0;
    case 8:
      return roundtrip<Response>(*v), 0;
    default:
      return roundtrip<ElementDetail>(*v), 0;
  }
}

// Results written in pieces: a clipboard text of any bytes (the owner's), cut into pieces of
// any size, joins into exactly what the record encoder writes, and so does a screenshot's
// base64. The first byte picks the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/crypto.h"

using namespace qel::contract;  // NOLINT(build/namespaces)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  ClipboardResult r{text, (data[0] & 0x80) != 0, static_cast<int64_t>(text.size())};
  qel::Result<std::string> whole = encode(r);
  qel::Result<JSONPieces> pieces =
      clipboardResultPieces(std::make_shared<const ClipboardResult>(r), piece);
  if (!whole.ok() || !pieces.ok() || joinPieces(*pieces) != *whole) std::abort();

  qel::Bytes png(text.begin(), text.end());
  Screenshot s{.frame = "f1", .width = 1, .height = 1, .scope = "display"};
  qel::Result<std::string> shot = encode(ScreenshotResult{qel::base64Encode(png), s});
  qel::Result<JSONPieces> shotPieces =
      screenshotResultPieces(std::make_shared<const qel::Bytes>(png), s, piece);
  if (!shot.ok() || !shotPieces.ok() || joinPieces(*shotPieces) != *shot) std::abort();
  return 0;
}

/*
 * Computes the HMAC-SHA256 handshake proof and the approval-grant signature. Each feeds its fields
 * in a fixed order, and most fields are framed by writeMACField, so both sides hash identical
 * bytes.
 */
#include "contract/proof.h"

#include <string>

#include "foundation/canonical.h"

namespace qel::contract {

void writeMACField(HmacSha256& mac, std::string_view field) {
  uint8_t len[8];
  uint64_t n = field.size();
  // Example: a 300-byte field (0x12C) is preceded by 00 00 00 00 00 00 01 2C. The length prefix
  // keeps "ab","c" and "a","bc" from hashing alike.
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<uint8_t>(n & 0xff);
    n >>= 8;
  }
  mac.update(len, sizeof len);
  mac.update(field);
}

Digest AuthProof(const Bytes& secret, std::string_view sessionID, uint64_t generation,
                 std::string_view nonce) {
  HmacSha256 mac(secret);
  writeMACField(mac, std::to_string(kProtocolVersion));
  writeMACField(mac, sessionID);
  writeMACField(mac, std::to_string(generation));
  writeMACField(mac, nonce);
  return mac.finish();
}

Digest SignApprovalGrant(const Bytes& secret, const ApprovalGrant& grant) {
  HmacSha256 mac(secret);
  writeMACField(mac, grant.approvalID);
  writeMACField(mac, grant.sessionID);
  writeMACField(mac, std::to_string(grant.generation));
  writeMACField(mac, grant.toolCallID);
  // The hash has a fixed size, so its bytes go in without a length prefix.
  mac.update(grant.argsHash.data(), grant.argsHash.size());
  writeMACField(mac, grant.risk);
  // A zero time signs as this fixed text. Any other time signs in its RFC 3339 UTC form.
  writeMACField(mac, grant.expiresAt.zero ? std::string("0001-01-01T00:00:00Z")
                                          : formatRFC3339UTC(grant.expiresAt));
  return mac.finish();
}

ArgsHash ApprovalArgumentsDigest(std::string_view arguments) {
  return CanonicalArgumentsDigest(arguments);
}

}  // namespace qel::contract

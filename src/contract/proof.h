// The keyed proofs both sides compute byte for byte alike: the handshake proof and the approval
// grant signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contract/records.h"
#include "foundation/crypto.h"

namespace qel::contract {

// Frames a variable-length MAC input: its length as 8 big-endian bytes, then the bytes.
void writeMACField(HmacSha256& mac, std::string_view field);

// HMAC over the protocol version, the session, the generation and the nonce being answered.
Digest AuthProof(const Bytes& secret, std::string_view sessionID, uint64_t generation,
                 std::string_view nonce);

// The proof a grant must carry; the grant's own proof does not enter it.
Digest SignApprovalGrant(const Bytes& secret, const ApprovalGrant& grant);

// SHA-256 of the canonical form of the arguments.
ArgsHash ApprovalArgumentsDigest(std::string_view arguments);

}  // namespace qel::contract

/*
 * Pins the exact bytes that enter the HMAC-SHA256 proofs: each field is framed as an eight-byte
 * big-endian length followed by its bytes. The helpers framed and hmac rebuild that input by hand,
 * and each test compares the library's AuthProof and SignApprovalGrant against an HMAC over the
 * rebuilt bytes.
 */
#include "contract/proof.h"

#include <gtest/gtest.h>

namespace qel::contract {
namespace {

// Records exactly what enters the MAC, to pin the framing.
std::string framed(std::string_view field) {
  // Fills the prefix from the last byte backward, shifting eight bits each step, so a one-byte
  // field gives seven zero bytes and then 0x01.
  std::string out(8, '\0');
  uint64_t n = field.size();
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out + std::string(field);
}

Digest hmac(const Bytes& key, const std::string& data) {
  HmacSha256 m(key);
  m.update(data);
  return m.finish();
}

const Bytes kSecret(32, 0x42);

TEST(ProofTest, FieldFraming) {
  EXPECT_EQ(framed("3"), std::string("\0\0\0\0\0\0\0\x01"
                                     "3",
                                     9));
  HmacSha256 a(kSecret), b(kSecret);
  // An empty field still writes its eight zero length bytes.
  writeMACField(a, "");
  b.update(std::string(8, '\0'));
  EXPECT_EQ(a.finish(), b.finish());
}

TEST(ProofTest, AuthProofCoversVersionSessionGenerationNonce) {
  // The generation enters as decimal text, so 7 frames as the single byte "7".
  EXPECT_EQ(AuthProof(kSecret, "sess", 7, "n0nce"),
            hmac(kSecret, framed("3") + framed("sess") + framed("7") + framed("n0nce")));
  EXPECT_EQ(AuthProof(kSecret, "", 0, "n"),
            hmac(kSecret, framed("3") + framed("") + framed("0") + framed("n")));
  EXPECT_NE(AuthProof(kSecret, "sess", 7, "a"), AuthProof(kSecret, "sess", 7, "b"));
}

ApprovalGrant sampleGrant() {
  ApprovalGrant g;
  g.approvalID = "ap-1";
  g.sessionID = "sess";
  g.generation = 7;
  g.toolCallID = "call-1";
  for (size_t i = 0; i < g.argsHash.size(); ++i) g.argsHash[i] = static_cast<uint8_t>(i);
  g.risk = "high";
  g.expiresAt = *parseRFC3339("2027-03-05T14:30:00.5Z");
  return g;
}

TEST(ProofTest, GrantSignatureBytes) {
  ApprovalGrant g = sampleGrant();
  std::string data = framed("ap-1") + framed("sess") + framed("7") + framed("call-1");
  // The 32-byte args hash is appended raw, with no length prefix, between the framed call ID and
  // the risk.
  data.append(reinterpret_cast<const char*>(g.argsHash.data()), 32);
  // The expiry enters as UTC RFC 3339 text, and here the half second is written ".5".
  data += framed("high") + framed("2027-03-05T14:30:00.5Z");
  EXPECT_EQ(SignApprovalGrant(kSecret, g), hmac(kSecret, data));
  g.proof = Bytes{1, 2, 3};  // the grant's own proof does not enter it
  EXPECT_EQ(SignApprovalGrant(kSecret, g), hmac(kSecret, data));
}

TEST(ProofTest, EveryFieldChangesTheSignatureButNotTheOffset) {
  const Digest base = SignApprovalGrant(kSecret, sampleGrant());
  std::vector<std::pair<const char*, void (*)(ApprovalGrant&)>> changes = {
      {"approval_id", [](ApprovalGrant& g) { g.approvalID += "x"; }},
      {"session_id", [](ApprovalGrant& g) { g.sessionID += "x"; }},
      {"generation", [](ApprovalGrant& g) { g.generation++; }},
      {"tool_call_id", [](ApprovalGrant& g) { g.toolCallID += "x"; }},
      {"args_hash", [](ApprovalGrant& g) { g.argsHash[31] ^= 1; }},
      {"risk", [](ApprovalGrant& g) { g.risk = "low"; }},
      {"one nanosecond", [](ApprovalGrant& g) { g.expiresAt.nanos += 1; }},
  };
  for (const auto& [name, change] : changes) {
    ApprovalGrant g = sampleGrant();
    change(g);
    EXPECT_NE(SignApprovalGrant(kSecret, g), base) << name;
  }
  ApprovalGrant shifted = sampleGrant();
  // The same instant, written two hours ahead with nine fraction digits, signs identically because
  // the signed text is the UTC form and not the input text.
  shifted.expiresAt = *parseRFC3339("2027-03-05T16:30:00.500000000+02:00");
  EXPECT_EQ(SignApprovalGrant(kSecret, shifted), base);
}

TEST(ProofTest, ArgumentsDigestIsTheCanonicalHash) {
  // The digest is compared with a fixed hex value and is not recomputed here.
  ArgsHash d = ApprovalArgumentsDigest(R"({"b":2,"a":[1,2.50,"x<y"]})");
  EXPECT_EQ(hexEncode(d.data(), d.size()),
            "498cbb787cbcfb58c0313e4122177078ad9983132292f6b9094a56d7b99c34d5");
}

}  // namespace
}  // namespace qel::contract

// Every worked example of docs/test-vectors.json, checked against the code the helper runs, so
// the document that outside parents build from cannot drift from the helper.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "contract/codec.h"
#include "contract/proof.h"
#include "foundation/canonical.h"
#include "foundation/json.h"

namespace qel::contract {
namespace {

// Reads the file named by the build-time QEL_TEST_VECTORS path. A parse failure is recorded and an
// empty object is returned, so every section then reports itself missing.
json::Value loadVectors() {
  std::ifstream in(QEL_TEST_VECTORS, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Result<json::Value> v = json::parseFirst(text.str());
  EXPECT_TRUE(v.ok()) << QEL_TEST_VECTORS << ": " << (v.ok() ? "" : v.error().text());
  return v.ok() ? *v : json::Value::object();
}

const json::Value& section(const json::Value& all, std::string_view name) {
  // Static so the returned reference outlives the call when the section is missing.
  static const json::Value kEmpty = json::Value::array();
  const json::Value* s = all.find(name);
  // A missing or empty section fails the test, because a loop over no items would otherwise pass
  // silently.
  EXPECT_TRUE(s != nullptr && !s->items.empty()) << "no vectors in " << name;
  return s != nullptr ? *s : kEmpty;
}

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << "missing " << key;
  // A missing key records a failure and yields empty text so the test can go on.
  return f != nullptr ? f->text : "";
}

Bytes hex(const json::Value& v, std::string_view key) {
  std::optional<Bytes> b = hexDecode(text(v, key));
  EXPECT_TRUE(b.has_value()) << key << " is not hexadecimal";
  return b.value_or(Bytes{});
}

uint64_t number(const json::Value& v, std::string_view key) {
  // Parses decimal text, and on the empty text of a missing key std::stoull throws.
  return std::stoull(text(v, key));
}

std::string asText(const Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Computes the MAC over the vector's recorded input bytes directly, so the library's own field
// framing is checked byte for byte against the document.
Digest hmacOf(const Bytes& secret, const Bytes& data) {
  HmacSha256 mac(secret);
  mac.update(data.data(), data.size());
  return mac.finish();
}

TEST(VectorsTest, AuthProofs) {
  json::Value all = loadVectors();
  for (const json::Value& v : section(all, "auth_proofs").items) {
    Bytes secret = hex(v, "secret_hex");
    std::string session = text(v, "session_id");
    uint64_t generation = number(v, "generation");
    // Each vector yields two proofs with the same secret, session and generation: one over the
    // parent's nonce and one over the helper's challenge.
    for (auto [nonceKey, inputKey, proofKey] :
         {std::tuple{"parent_nonce", "helper_proof_mac_input_hex", "helper_proof"},
          std::tuple{"helper_challenge", "parent_proof_mac_input_hex", "parent_proof"}}) {
      SCOPED_TRACE(session + " " + proofKey);
      Digest proof = AuthProof(secret, session, generation, text(v, nonceKey));
      EXPECT_EQ(hexEncode(proof), text(v, proofKey));
      EXPECT_EQ(proof, hmacOf(secret, hex(v, inputKey)));
    }
  }
}

TEST(VectorsTest, GrantSignatures) {
  json::Value all = loadVectors();
  for (const json::Value& v : section(all, "grant_signatures").items) {
    SCOPED_TRACE(text(v, "note"));
    const json::Value* wire = v.find("grant");
    ASSERT_NE(wire, nullptr);
    // The wire object is printed back to text and decoded as a client would receive it.
    Result<ApprovalGrant> grant = decode<ApprovalGrant>(Raw{json::toString(*wire)});
    ASSERT_TRUE(grant.ok()) << grant.error().text();
    Bytes secret = hex(v, "secret_hex");
    EXPECT_EQ(grant->argsHash, ApprovalArgumentsDigest(text(v, "arguments")));
    // The decoded expiry, formatted again in UTC, must equal the text that was signed.
    EXPECT_EQ(formatRFC3339UTC(grant->expiresAt), text(v, "signed_expires_at"));
    Digest proof = SignApprovalGrant(secret, *grant);
    EXPECT_EQ(hexEncode(proof), text(v, "proof_hex"));
    // The proof carried in the wire grant must match the recomputed signature.
    EXPECT_EQ(Bytes(proof.begin(), proof.end()), grant->proof);
    EXPECT_EQ(proof, hmacOf(secret, hex(v, "mac_input_hex")));
  }
}

TEST(VectorsTest, CanonicalArguments) {
  json::Value all = loadVectors();
  for (const json::Value& v : section(all, "canonical_arguments").items) {
    SCOPED_TRACE(text(v, "note"));
    std::string arguments;
    // arguments_hex wins when present, which lets a vector give its input as raw bytes.
    if (v.find("arguments_hex") != nullptr) {
      Bytes raw = hex(v, "arguments_hex");
      arguments.assign(raw.begin(), raw.end());
    } else {
      arguments = text(v, "arguments");
    }
    EXPECT_EQ(CanonicalArgumentsText(arguments), text(v, "canonical"));
    EXPECT_EQ(CanonicalArgumentsHash(arguments), text(v, "sha256"));
    // The binary digest must equal the SHA-256 of the canonical text itself.
    EXPECT_EQ(asText(ApprovalArgumentsDigest(arguments)), asText(sha256(text(v, "canonical"))));
  }
}

}  // namespace
}  // namespace qel::contract

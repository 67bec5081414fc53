// The key keeps decoded private keys and public points between commands. A state reloaded after
// another writer (taken here without any command of this key marking a change) must sign and
// export with the keys it holds, never with those decoded before; an unchanged container record
// is answered without a change to store. OpenSSL judges every signature.
#include <gtest/gtest.h>

#include "ossl_oracle.h"
#include "raw_client.h"
#include "vkey/crypto.h"

using namespace vkeytest;

namespace {

// Signs `payload` in a PKCS#1 type-1 block of `k` bytes with the selected container's pair 0.
Result RsaSign(RawClient& key, const Bytes& payload, size_t k) {
  Bytes block = {0x00, 0x01};
  block.resize(k - payload.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), payload.begin(), payload.end());
  return key.WriteFetch(Cdb(0x12, 0, 1), block);
}

const korvex::vkey::Container& Signing(RawClient& key) { return key.Key().State().slots[1].containers[0]; }

// A copy of the key's state whose container 1 signing pair is `pair`, as another writer's
// file would hold it.
korvex::vkey::KeyState WithPair(RawClient& key, const korvex::vkey::KeyPair& pair) {
  korvex::vkey::KeyState st = key.Key().State();
  st.slots[1].containers[0].sign = pair;
  return st;
}

}  // namespace

TEST(VKeyKeyCache, ARsaKeyReloadedFromTheFileSignsInPlaceOfTheDecodedOne) {
  RawClient k(1, "KX100000000041", true);
  k.ReadyApp(1);
  k.CreateContainer(1, "RSA");
  Result gen = k.Read(Cdb(0x1C, 0, 0x42));
  ASSERT_EQ(gen.sw, 0x9000);
  EVP_PKEY* first =
      RsaPublic(Bytes(gen.data.begin() + 2, gen.data.begin() + 130), Bytes(gen.data.end() - 4, gen.data.end()));
  const Bytes payload = Str("digest-info-bytes");
  Result sig = RsaSign(k, payload, 128);
  ASSERT_EQ(sig.sw, 0x9000);
  ASSERT_TRUE(OsslRsaVerify(first, payload, sig.data));

  RsaKey other;
  MakeRsa(1024, other);
  korvex::vkey::KeyPair pair;
  pair.alg = 0x42;
  ASSERT_TRUE(
      korvex::vkey::crypto::RsaFromParts(other.n, 65537, other.p, other.q, other.dp, other.dq, other.qinv, pair.priv));
  k.Key().ReplaceState(WithPair(k, pair));
  sig = RsaSign(k, payload, 128);
  ASSERT_EQ(sig.sw, 0x9000);
  EXPECT_TRUE(OsslRsaVerify(other.pkey, payload, sig.data));
  EXPECT_FALSE(OsslRsaVerify(first, payload, sig.data));
  EXPECT_EQ(k.Read(Cdb(0x1D, 0)).data, Cat({{0x6E, 0x80}, other.n, {0x65, 0x04}, other.e}));
  EVP_PKEY_free(first);
}

TEST(VKeyKeyCache, AnSm2KeyReloadedFromTheFileExportsAndSignsAsItself) {
  RawClient k(1, "KX100000000042", true);
  k.ReadyApp(1);
  k.CreateContainer(1, "SM2");
  Result gen = k.Read(Cdb(0x1C, 0, 0x41));
  ASSERT_EQ(gen.sw, 0x9000);
  ASSERT_EQ(k.Read(Cdb(0x1D, 0)).data, gen.data);

  Sm2Key other;
  MakeSm2(other);
  korvex::vkey::KeyPair pair;
  pair.alg = 0x41;
  pair.priv = other.d;
  k.Key().ReplaceState(WithPair(k, pair));
  EXPECT_EQ(k.Read(Cdb(0x1D, 0)).data, TaggedEcc(other.x, other.y));
  const Bytes e(32, 0x5A);
  Result sig = k.WriteFetch(Cdb(0x12, 0, 0), Cat({{0x81}, e}));
  ASSERT_EQ(sig.sw, 0x9000);
  EXPECT_TRUE(OsslSm2Verify(other.pkey, e, sig.data));
}

TEST(VKeyKeyCache, AnUnchangedContainerRecordIsNoChangeToStore) {
  RawClient k(1, "KX100000000043", true);
  k.ReadyApp(1);
  k.CreateContainer(1, "REC");
  k.Key().ClearDirty();
  Bytes rec(Signing(k).record.begin(), Signing(k).record.end());
  ASSERT_EQ(k.Protected(Cdb(0x10, 0, 0, 0x01, 0x09), rec, k.userPin()).sw, 0x9000);
  EXPECT_FALSE(k.Key().Dirty());
  rec[65] = 2;
  ASSERT_EQ(k.Protected(Cdb(0x10, 0, 0, 0x01, 0x09), rec, k.userPin()).sw, 0x9000);
  EXPECT_TRUE(k.Key().Dirty());
  EXPECT_EQ(Signing(k).record[65], 2);
}

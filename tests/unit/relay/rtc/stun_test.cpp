/*
 * Checks the STUN reader and builder against fixed messages and against each other. Samples
 * written as hex are parsed and read field by field, then built again from the same values and
 * compared byte for byte. Parse judges only the structure; integrity and fingerprint are separate
 * calls, so a message can parse and still fail either. The later tests feed damaged messages that
 * Parse must refuse, and messages whose attributes stand where they must not be read.
 */
#include "relay/pkg/rtc/stun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vidaro::rtc::stun {
namespace {

// Skips whatever is not a digit or a lowercase a to f, so spaces are free but uppercase hex would
// be lost without notice. `nibble` holds the high half until its partner comes, -1 meaning none:
// "21" stores 2, then pushes 0x21. A last odd digit is dropped.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// The transaction ID that follows the cookie in the request and both responses. The builders must
// use it to reach the same bytes, as the integrity covers the header.
const TxId kTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The sample messages of RFC 5769, section 2.
const auto kRequest =
    Hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff"
        "80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
// The address is stored XORed with the cookie 2112a442: port a147 ^ 2112 = 8055, which is 32853,
// and e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
const auto kResponse4 =
    Hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
// For IPv6 the mask is the cookie followed by the transaction ID: 0113a9fa ^ 2112a442 = 20010db8,
// then a5d3f179 ^ b7e7a701 = 12345678. A wrong transaction ID would thus give a wrong address.
const auto kResponse6 =
    Hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
// The username is 18 bytes (0x12) padded with two zeros to a multiple of four. This sample ends
// with the integrity and has no fingerprint.
const auto kLongTerm =
    Hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79"
        "36 34 73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

TEST(Stun, ReadsAndWritesTheRequestSample) {
  auto m = Parse(kRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), kBinding);
  EXPECT_EQ(m->cls(), Class::kRequest);
  // The attribute is 9 bytes long and followed by three spaces of padding, which must not show up
  // in the text.
  EXPECT_EQ(m->Text(kUsername), "evtj:h6vY");
  EXPECT_EQ(m->Text(kSoftware), "STUN test client");
  EXPECT_EQ(m->U32(kPriority), 0x6e0001ffu);
  EXPECT_EQ(m->U64(kIceControlled), 0x932ff9b151263b36ull);
  EXPECT_TRUE(m->CheckIntegrity(KeyOf(kShortTermPassword)));
  // Differs from the right password only in the case of the last letter.
  EXPECT_FALSE(m->CheckIntegrity(KeyOf("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_TRUE(m->CheckFingerprint());

  Builder b(kBinding, Class::kRequest, kTx);
  // The sample pads with spaces, and integrity and fingerprint cover the padding, so another fill
  // would change both. Order matters too: integrity comes after what it signs, the fingerprint
  // last.
  b.PadWith(' ')
      .AddText(kSoftware, "STUN test client")
      .AddU32(kPriority, 0x6e0001ff)
      .AddU64(kIceControlled, 0x932ff9b151263b36ull)
      .AddText(kUsername, "evtj:h6vY")
      .AddIntegrity(KeyOf(kShortTermPassword))
      .AddFingerprint();
  EXPECT_EQ(b.bytes(), kRequest);
}

TEST(Stun, ReadsAndWritesTheResponseSamples) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    const char* ip;
  };
  const Case cases[] = {{"ipv4", kResponse4, "192.0.2.1"},
                        {"ipv6", kResponse6, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls(), Class::kSuccess);
    const auto want = Address::Parse(c.ip, 32853);
    EXPECT_EQ(m->XorAddress(kXorMappedAddress), want);
    EXPECT_TRUE(m->CheckIntegrity(KeyOf(kShortTermPassword)));
    EXPECT_TRUE(m->CheckFingerprint());
    Builder b(kBinding, Class::kSuccess, kTx);
    b.PadWith(' ')
        .AddText(kSoftware, "test vector")
        .AddXorAddress(kXorMappedAddress, *want)
        .AddIntegrity(KeyOf(kShortTermPassword))
        .AddFingerprint();
    EXPECT_EQ(b.bytes(), c.bytes);
  }
}

// The long-term sample's password is "The\u00adM\u00aatr\u2168", which SASLprep turns into
// "TheMatrIX" (the soft hyphen goes, the ordinal and the numeral nine become letters).
TEST(Stun, ReadsAndWritesTheLongTermSample) {
  const std::string user =
      "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  // The password is passed in its prepared form, so this test does not exercise the SASLprep step.
  const auto key = LongTermKey(user, "example.org", "TheMatrIX");
  auto m = Parse(kLongTerm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text(kUsername), user);
  EXPECT_EQ(m->Text(kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m->Text(kRealm), "example.org");
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey(user, "example.org", "TheMatrix")));
  // A message without a fingerprint fails the check; absence does not count as a pass.
  EXPECT_FALSE(m->CheckFingerprint());

  const TxId tx = {0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
  Builder b(kBinding, Class::kRequest, tx);
  // No PadWith here: the default fill has to be zero to match the sample.
  b.AddText(kUsername, user)
      .AddText(kNonce, "f//499k954d6OL34oL9FSTvy64sA")
      .AddText(kRealm, "example.org")
      .AddIntegrity(key);
  EXPECT_EQ(b.bytes(), kLongTerm);
}

TEST(Stun, MethodsClassesAndErrorsRoundTrip) {
  const TxId tx = NewTxId();
  // The class bits sit between the method bits in the message type (a binding request is 0x0001,
  // its success 0x0101), so every pairing is tried. The error attribute goes into all classes, as
  // the reader does not tie it to error answers.
  for (uint16_t method : {kBinding, kAllocate, kRefresh, kCreatePermission, kChannelBind}) {
    for (Class cls : {Class::kRequest, Class::kIndication, Class::kSuccess, Class::kError}) {
      Builder b(method, cls, tx);
      b.AddError(438, "Stale Nonce").AddFingerprint();
      auto m = Parse(b.bytes());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->method(), method);
      EXPECT_EQ(m->cls(), cls);
      EXPECT_EQ(m->tx(), tx);
      ASSERT_TRUE(m->Error());
      EXPECT_EQ(m->Error()->code, 438);
      EXPECT_EQ(m->Error()->reason, "Stale Nonce");
      EXPECT_TRUE(m->CheckFingerprint());
    }
  }
}

TEST(Stun, RefusesHostileInput) {
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    v[at] = b;
    return v;
  };
  // A header and one empty four-byte attribute more than allowed. The type, length and cookie set
  // below are valid, so the count alone is left as the reason to refuse.
  std::vector<uint8_t> many(20 + 4 * (kMaxAttributes + 1), 0);
  many[1] = 1;
  many[2] = static_cast<uint8_t>((many.size() - 20) >> 8);
  many[3] = static_cast<uint8_t>(many.size() - 20);
  many[4] = 0x21, many[5] = 0x12, many[6] = 0xa4, many[7] = 0x42;
  std::vector<uint8_t> after_fingerprint = kResponse4;
  after_fingerprint.insert(after_fingerprint.end(), {0x80, 0x22, 0, 0});
  // The length grows with the four added bytes, from 0x3c to 0x40, so that only the attribute's
  // place after the fingerprint is wrong.
  after_fingerprint[3] += 4;
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
  };
  // Offsets into kRequest: byte 3 is the low length byte, 0x58 for 88 bytes, so 0x5c claims four
  // too many and 0x57 is no multiple of four. Byte 23 is the length of the first attribute, byte
  // 79 that of the integrity, which must be 20 (0x14).
  const Case cases[] = {
      {"empty", {}},
      {"short_header", std::vector<uint8_t>(kRequest.begin(), kRequest.begin() + 19)},
      {"truncated", std::vector<uint8_t>(kRequest.begin(), kRequest.end() - 4)},
      {"length_beyond", with(kRequest, 3, 0x5c)},
      {"length_unaligned", with(kRequest, 3, 0x57)},
      {"bad_cookie", with(kRequest, 4, 0x22)},
      {"top_bits", with(kRequest, 0, 0x40)},
      {"attribute_overruns", with(kRequest, 23, 0xff)},
      {"integrity_wrong_size", with(kRequest, 79, 0x10)},
      {"too_many_attributes", many},
      {"attribute_after_fingerprint", after_fingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(c.in));
  }
  // A flipped bit anywhere before the integrity attribute breaks it.
  for (size_t i = 20; i < kRequest.size() - 32; i += 7) {
    // The last 32 bytes are the integrity (24) and the fingerprint (8), so with 108 bytes `i` runs
    // from 20 to 69.
    auto m = with(kRequest, i, kRequest[i] ^ 1);
    auto p = Parse(m);
    // A flip in an attribute's type or length may make Parse refuse the message, which is as good
    // as a failed integrity check.
    if (p) {
      EXPECT_FALSE(p->CheckIntegrity(KeyOf(kShortTermPassword))) << i;
    }
  }
}

// Whoever sits on the path can append to a request whose integrity still checks; only
// FINGERPRINT may be read after MESSAGE-INTEGRITY.
TEST(Stun, IgnoresAttributesAfterIntegrity) {
  // The length 0x38 is 56: username 12 and integrity 24, then the appended use-candidate 4 and
  // priority 8, then the fingerprint 8. The fingerprint was computed over the appended attributes,
  // so it matches although they must be ignored.
  const auto appended = Hex(
      "000100382112a442000102030405060708090a0b0006000561623a636400000000080014c20526a782fe"
      "a5931debbcb4206589d1db8223cb00250000002400047effffff80280004fb55b031");
  auto m = Parse(appended);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text(kUsername), "ab:cd");
  EXPECT_TRUE(m->CheckIntegrity(KeyOf("pwd")));
  EXPECT_TRUE(m->CheckFingerprint());
  EXPECT_TRUE(m->Has(kFingerprint));
  EXPECT_FALSE(m->Has(kUseCandidate));
  EXPECT_FALSE(m->U32(kPriority));
  auto broken = appended;
  // The last byte belongs to the fingerprint's value, so the message still parses and only the
  // check fails.
  broken.back() ^= 1;
  auto b = Parse(broken);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->CheckFingerprint());

  // The same attributes before the integrity are read; a role claim after it is not.
  const TxId tx = NewTxId();
  Builder before(kBinding, Class::kRequest, tx);
  before.AddText(kUsername, "ab:cd").AddFlag(kUseCandidate).AddU32(kPriority, 0x7effffff);
  // AddIntegrity signs what was added before it, so the role that follows is outside the
  // signature.
  before.AddIntegrity(KeyOf("pwd")).AddU64(kIceControlling, 1).AddFingerprint();
  auto ok = Parse(before.bytes());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Has(kUseCandidate));
  EXPECT_EQ(ok->U32(kPriority), 0x7effffffu);
  EXPECT_FALSE(ok->U64(kIceControlling));
  EXPECT_TRUE(ok->CheckIntegrity(KeyOf("pwd")));
  EXPECT_TRUE(ok->CheckFingerprint());
}

TEST(Stun, PeeksUsernameWithoutReading) {
  EXPECT_EQ(PeekUsername(kRequest), "evtj:h6vY");
  // Empty stands both for a message without a username and for one whose attributes cannot be
  // walked.
  EXPECT_EQ(PeekUsername(kResponse4), "");
  auto cut = kRequest;
  cut[23] = 0xff;  // SOFTWARE's length runs past the end
  EXPECT_EQ(PeekUsername(cut), "");
}

}  // namespace
}  // namespace vidaro::rtc::stun

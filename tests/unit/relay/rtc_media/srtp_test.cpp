/*
 * Checks that packets sealed by one SRTP session open in the other, and that altered, cut or
 * repeated ones are refused. The fixture builds two sessions with mirrored keys and runs its tests
 * once per profile. Protect and unprotect work in place, so tests keep the sealed bytes and pass
 * in copies.
 */
#include "relay/pkg/rtc/srtp/srtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace vidaro::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
using P = SrtpProfile;

// Key and salt sit in one buffer per direction. Swapping a and b gives the keys of the other end.
SrtpKeys Keys(P profile, uint8_t a, uint8_t b) {
  SrtpKeys k;
  k.profile = profile;
  const size_t n = SrtpKeySize(profile) + SrtpSaltSize(profile);
  k.local.assign(n, a);
  k.remote.assign(n, b);
  return k;
}

Bytes Rtp(uint16_t seq) {
  return {0x80,
          96,
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq),
          0,
          0,
          0,
          1,
          0,
          0,
          0,
          5,
          1,
          2,
          3,
          4,
          5,
          6,
          7,
          8};
}

// Length 7 means 8 words, which matches the 32 bytes: a receiver report with one block.
const Bytes kRtcp = {0x81, 201, 0, 7, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0,
                     0,    0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class SrtpTest : public ::testing::TestWithParam<P> {
 protected:
  void SetUp() override {
    auto a = SrtpSession::Create(Keys(GetParam(), 1, 2));
    auto b = SrtpSession::Create(Keys(GetParam(), 2, 1));
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = std::move(*a);
    b_ = std::move(*b);
  }
  std::unique_ptr<SrtpSession> a_, b_;
};

TEST_P(SrtpTest, RtpWithinTheWindowOnceEach) {
  std::vector<Bytes> wire;
  // The jump to 2000 moves the window far past the first three numbers.
  for (uint16_t seq : {10, 11, 12, 2000}) {
    Bytes p = Rtp(seq);
    ASSERT_TRUE(a_->ProtectRtp(p).ok());
    wire.push_back(p);
  }
  // Out of order inside the window is fine; each packet is taken once.
  for (size_t i : {1, 0, 2, 3}) {
    Bytes p = wire[i];
    auto n = b_->UnprotectRtp(p);
    ASSERT_TRUE(n.ok()) << i << ": " << n.error().text();
    // The result is the length of the opened packet; the bytes after it in the buffer are not part
    // of it.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + static_cast<long>(*n)),
              Rtp(i == 3 ? 2000 : static_cast<uint16_t>(10 + i)));
  }
  // By now packet 0 is 1990 behind the newest number, while packet 3 is the newest itself, so
  // repeats are tried at both ends.
  for (size_t i : {0, 3}) {
    Bytes p = wire[i];
    EXPECT_FALSE(b_->UnprotectRtp(p).ok());
  }
}

TEST_P(SrtpTest, ForgedOrBrokenPacketsRefused) {
  Bytes good = Rtp(1);
  ASSERT_TRUE(a_->ProtectRtp(good).ok());
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"payload_bit_flipped",
       [&] {
         Bytes p = good;
         // Byte 14 lies in the payload, after the 12-byte header.
         p[14] ^= 1;
         return p;
       }()},
      {"tag_cut", Bytes(good.begin(), good.end() - 4)},
      {"header_only", Bytes(good.begin(), good.begin() + 12)},
      {"short", Bytes(good.begin(), good.begin() + 11)},
      {"csrc_past_end",
       [&] {
         Bytes p = good;
         // Claims 15 CSRCs, a 72-byte header, which is longer than the whole packet.
         p[0] = 0x8F;
         return p;
       }()},
      {"own_direction",
       [&] {  // sealed with the receiver's own sending key
         Bytes p = Rtp(3);
         EXPECT_TRUE(b_->ProtectRtp(p).ok());
         return p;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(b_->UnprotectRtp(c.in).ok());
  }
  // The flipped copy had the same sequence number, so a number may be marked as seen only after
  // its packet is authenticated.
  Bytes p = good;
  EXPECT_TRUE(b_->UnprotectRtp(p).ok());  // the failures above did not use up the good one
}

TEST_P(SrtpTest, RtcpBothWaysWithReplayRefused) {
  // Each direction has its own key and replay state, so both are tried.
  for (auto [from, to] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
    Bytes p = kRtcp;
    ASSERT_TRUE(from->ProtectRtcp(p).ok());
    Bytes copy = p;
    auto n = to->UnprotectRtcp(copy);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + static_cast<long>(*n)), kRtcp);
    copy = p;
    EXPECT_FALSE(to->UnprotectRtcp(copy).ok());
    Bytes tiny(8, 0x80);
    EXPECT_FALSE(to->UnprotectRtcp(tiny).ok());
  }
}

// The name function must return letters, digits or underscores, as gtest requires for parameter
// names.
INSTANTIATE_TEST_SUITE_P(Profiles, SrtpTest,
                         ::testing::Values(P::kAeadAes128Gcm, P::kAes128CmSha1_80),
                         [](const auto& i) { return std::string(SrtpProfileName(i.param)); });

TEST(Srtp, KeysOfTheWrongSizeRefused) {
  SrtpKeys k = Keys(P::kAeadAes128Gcm, 1, 2);
  k.local.pop_back();
  EXPECT_FALSE(SrtpSession::Create(k).ok());
  // CM keys carry a 14-byte salt: a GCM-sized key does not fit.
  SrtpKeys cm = Keys(P::kAeadAes128Gcm, 1, 2);
  // Only the profile changes; the buffers keep 16 + 12 = 28 bytes where this profile needs 16 + 14
  // = 30.
  cm.profile = P::kAes128CmSha1_80;
  EXPECT_FALSE(SrtpSession::Create(cm).ok());
}

}  // namespace
}  // namespace vidaro::rtc

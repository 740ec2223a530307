/*
 * Joins two DTLS endpoints through in-memory queues and checks what each ends up with: SRTP
 * profile and keys, application data, an error or a closed state. A test fills PairOptions before
 * it builds a DtlsPair, since the constructor hands them to both endpoints, and sets the drop and
 * mangle hooks before Connect so that they see the first datagram. RunUntil then pumps datagrams
 * and timers in the test's own thread, and callbacks fill the Peer fields that the assertions
 * read.
 */
#include "relay/pkg/rtc/dtls/dtls.h"

#include <gtest/gtest.h>

#include "dtls_pair.h"
#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/srtp/srtp.h"

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::DtlsPair;
using testing::PairOptions;
using P = SrtpProfile;

TEST(Fingerprint, FormatAndParse) {
  auto cert = Certificate::Process();
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(*cert, *Certificate::Process());  // one per process
  const std::string& fp = (*cert)->fingerprint();
  // The 8 characters of "sha-256 " and 32 digest bytes as hex pairs with colons between them: 32 *
  // 2 + 31 = 95.
  ASSERT_EQ(fp.size(), 8u + 95u);
  EXPECT_EQ(fp.substr(0, 8), "sha-256 ");
  auto digest = ParseFingerprint(fp);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(FormatFingerprint(*digest), fp);
  std::string lower = "SHA-256 " + fp.substr(8);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*ParseFingerprint(lower), *digest);
  // In turn: another hash name, no hash name, the last byte cut off with its colon, a last digit
  // that is not hex, and a value of the right length without a single digit.
  for (const std::string& bad :
       {std::string("sha-1 ") + fp.substr(8), fp.substr(8), fp.substr(0, fp.size() - 3),
        fp.substr(0, fp.size() - 1) + "G", "sha-256 " + std::string(95, ':')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFingerprint(bad).ok());
  }
}

TEST(Dtls, RoleFromSetup) {
  EXPECT_EQ(*RoleFromSetup("active"), DtlsRole::kClient);
  EXPECT_EQ(*RoleFromSetup("passive"), DtlsRole::kServer);
  EXPECT_FALSE(RoleFromSetup("actpass").ok());
}

TEST(Dtls, HandshakeAgreesOnProfileAndKeys) {
  struct Case {
    const char* name;
    std::vector<P> client, server;
    std::optional<P> want;
    bool skip_hello_verify;
  } cases[] = {
      {"gcm_first",
       {P::kAeadAes128Gcm, P::kAes128CmSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmSha1_80},
       P::kAeadAes128Gcm,
       true},
      {"client_cm_only",
       {P::kAes128CmSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmSha1_80},
       P::kAes128CmSha1_80,
       true},
      {"server_prefers_cm",
       {P::kAeadAes128Gcm, P::kAes128CmSha1_80},
       {P::kAes128CmSha1_80, P::kAeadAes128Gcm},
       P::kAes128CmSha1_80,
       true},
      {"hello_verify_round", {P::kAeadAes128Gcm}, {P::kAeadAes128Gcm}, P::kAeadAes128Gcm, false},
      {"no_common_profile", {P::kAeadAes128Gcm}, {P::kAes128CmSha1_80}, std::nullopt, true},
      {"data_only", {}, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions o;
    o.client.srtp_profiles = c.client;
    o.server.srtp_profiles = c.server;
    o.server.skip_hello_verify = c.skip_hello_verify;
    DtlsPair pair(o);
    ASSERT_TRUE(pair.Connect());
    // In server_prefers_cm both ends list the same two profiles in opposite order, and the
    // server's first one wins.
    EXPECT_EQ(pair.client.dtls->srtp_profile(), c.want);
    EXPECT_EQ(pair.server.dtls->srtp_profile(), c.want);
    ASSERT_EQ(pair.client.keys.has_value(), c.want.has_value());
    ASSERT_EQ(pair.server.keys.has_value(), c.want.has_value());
    if (!c.want) continue;
    const auto& ck = *pair.client.keys;
    const auto& sk = *pair.server.keys;
    EXPECT_EQ(ck.profile, *c.want);
    // One direction's key and salt lie in one buffer: 16 + 12 = 28 bytes for AES-128-GCM.
    EXPECT_EQ(ck.local.size(), SrtpKeySize(*c.want) + SrtpSaltSize(*c.want));
    // What one end seals with, the other opens with. The inequality below catches an end that uses
    // one set of keys for both directions.
    EXPECT_EQ(ck.local, sk.remote);
    EXPECT_EQ(ck.remote, sk.local);
    EXPECT_NE(ck.local, ck.remote);
  }
}

TEST(Dtls, WrongFingerprintFailsTheHandshake) {
  // A fingerprint of some other certificate, well-formed.
  const std::string other = (*Certificate::Generate())->fingerprint();
  for (bool client_checks_wrong : {true, false}) {
    SCOPED_TRACE(client_checks_wrong ? "client" : "server");
    // The side left alone keeps an empty expectation, which DtlsPair replaces with the peer's real
    // fingerprint, so just one of the two checks can fail.
    PairOptions o;
    (client_checks_wrong ? o.client_expects : o.server_expects) = other;
    DtlsPair pair(o);
    pair.Start();
    auto& checker = client_checks_wrong ? pair.client : pair.server;
    ASSERT_TRUE(pair.RunUntil([&] { return checker.ended == DtlsState::kFailed; }));
    EXPECT_EQ(checker.error, "dtls: remote fingerprint mismatch");
    EXPECT_FALSE(checker.connected);
    // The other side gets the alert, or nothing; it never calls the link secure.
    pair.RunUntil([] { return false; }, 100ms);
    // The condition above never holds, so that RunUntil pumps for its full 100 ms and returns
    // false; a late connect would show up here.
    EXPECT_FALSE(client_checks_wrong ? pair.server.connected : pair.client.connected);
  }
}

TEST(Dtls, LostFlightsAreRetransmitted) {
  struct Case {
    const char* name;
    // The argument counts the datagrams that side has sent, resent ones included, from 0: n < 2
    // loses the first two and lets the third through. A null function loses nothing.
    std::function<bool(int)> client_drop, server_drop;
  } cases[] = {
      {"client_hello", [](int n) { return n < 2; }, nullptr},
      {"server_flight", nullptr, [](int n) { return n == 0; }},
      {"every_other", [](int n) { return n % 2 == 0; }, [](int n) { return n % 2 == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsPair pair;
    pair.client.drop = c.client_drop;
    pair.server.drop = c.server_drop;
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(pair.client.keys->local, pair.server.keys->remote);
  }
}

TEST(Dtls, HandshakeDeadlineEndsInFailure) {
  PairOptions o;
  o.client.handshake_timeout = 600ms;
  DtlsPair pair(o);
  pair.client.drop = [](int) { return true; };
  pair.Start();
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client.ended == DtlsState::kFailed; }));
  EXPECT_EQ(pair.client.error, "dtls: handshake timed out");
  // A failed endpoint asks for no more wake-ups, or a loop driven by NextTimeout would keep
  // turning for it.
  EXPECT_FALSE(pair.client.dtls->NextTimeout(testing::Clock::now()).has_value());
}

TEST(Dtls, JunkAndOversizedRecordsAreIgnored) {
  DtlsPair pair;
  const auto now = testing::Clock::now();
  // Records of every content type that no handshake expects, cut short or too long.
  const Bytes junk[] = {
      {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 1, 2},
      {23, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5},
      {21, 0xFE, 0xFD},
      {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // empty
      Bytes(DtlsTransport::kMaxDatagram + 1, 22),
  };
  for (const auto& j : junk) {
    // A DTLS record header takes 13 bytes, so the three-byte entry is the one that Classify does
    // not know.
    ASSERT_EQ(Classify(j), j.size() >= 13 ? PacketKind::kDtls : PacketKind::kUnknown);
    // Fed before Start, so no handshake is under way yet. Connect below runs on the same endpoint
    // and shows that these records left nothing behind that stops one.
    pair.server.dtls->Feed(j, now);
    EXPECT_NE(pair.server.ended, DtlsState::kFailed) << j.size() << " " << pair.server.error;
  }
  EXPECT_NE(pair.server.ended, DtlsState::kFailed);
  ASSERT_TRUE(pair.Connect());
}

TEST(Dtls, DataRecordsBesideHandshakeRecordsAreSetAside) {
  DtlsPair pair;
  // Every datagram of the client's flights carries a stray data record too.
  pair.client.mangle = [&](Bytes& d) {
    if (pair.client.connected) return;
    // Type 23 is application data; the header gives epoch 1, sequence number 9 and a length of 3,
    // but the payload was never encrypted.
    const Bytes stray = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
    d.insert(d.end(), stray.begin(), stray.end());
  };
  ASSERT_TRUE(pair.Connect());
  EXPECT_TRUE(pair.server.data.empty());
}

TEST(Dtls, ApplicationDataAndCloseNotify) {
  DtlsPair pair;
  ASSERT_TRUE(pair.Connect());
  const Bytes up(1100, 0x5A), down = {1, 2, 3};
  ASSERT_TRUE(pair.client.dtls->Send(up).ok());
  ASSERT_TRUE(pair.server.dtls->Send(down).ok());
  ASSERT_TRUE(
      pair.RunUntil([&] { return !pair.server.data.empty() && !pair.client.data.empty(); }));
  EXPECT_EQ(pair.server.data, std::vector<Bytes>{up});
  EXPECT_EQ(pair.client.data, std::vector<Bytes>{down});
  // A record holds at most 2^14 = 16384 bytes of plaintext, so this is one byte too many.
  EXPECT_FALSE(pair.client.dtls->Send(Bytes(16385, 0)).ok());
  pair.client.dtls->Close();
  ASSERT_TRUE(pair.RunUntil([&] { return pair.server.ended == DtlsState::kClosed; }));
  EXPECT_FALSE(pair.server.dtls->Send(down).ok());
}

TEST(Dtls, SrtpBetweenTheNegotiatedEnds) {
  for (P profile : {P::kAeadAes128Gcm, P::kAes128CmSha1_80}) {
    SCOPED_TRACE(SrtpProfileName(profile));
    PairOptions o;
    o.client.srtp_profiles = {profile};
    DtlsPair pair(o);
    ASSERT_TRUE(pair.Connect());
    auto a = SrtpSession::Create(*pair.client.keys);
    auto b = SrtpSession::Create(*pair.server.keys);
    ASSERT_TRUE(a.ok() && b.ok());
    const Bytes rtp = {0x80, 96, 0, 7, 0, 0, 0, 9, 0, 0, 0, 42, 'm', 'e', 'd', 'i', 'a'};
    auto check = [&](SrtpSession& from, SrtpSession& to) {
      Bytes wire = rtp;
      ASSERT_TRUE(from.ProtectRtp(wire).ok());
      EXPECT_GT(wire.size(), rtp.size());
      // The RTP header is 12 bytes long; the five bytes after it are "media" and must differ once
      // encrypted.
      EXPECT_NE(Bytes(wire.begin() + 12, wire.begin() + 17), Bytes(rtp.begin() + 12, rtp.end()));
      // UnprotectRtp works in place, so each attempt gets its own copy of the sealed packet.
      Bytes copy = wire;
      auto n = to.UnprotectRtp(copy);
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(Bytes(copy.begin(), copy.begin() + static_cast<long>(*n)), rtp);
      copy = wire;
      auto replay = to.UnprotectRtp(copy);
      ASSERT_FALSE(replay.ok());
      EXPECT_NE(replay.error().text().find("replayed"), std::string::npos);
      // A resend of the same packet (a NACK answer) is protected again without complaint.
      Bytes again = rtp;
      EXPECT_TRUE(from.ProtectRtp(again).ok());
    };
    check(**a, **b);
    check(**b, **a);
  }
}

}  // namespace
}  // namespace vidaro::rtc

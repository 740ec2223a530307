// Two of our peer connections on loopback: offer and answer, ICE, DTLS, SRTP with a track each
// way (the receiver's packets in sequence order), a data channel opened by either side, and the
// states on the way up and down.
#include "relay/pkg/rtc/pc/peer_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "relay/pkg/rtc/dtls/dtls.h"

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;

// Both sides register this same codec under 102. The test writes its packets with another payload
// type, so finding 102 at the receiver shows that the track put it there.
const CodecParameters kH264{
    "video/H264",
    90000,
    0,
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    102,
    {{"nack", ""}, {"nack", "pli"}}};
const CodecParameters kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111, {}};

struct ApiOptions {
  bool udp_mux = false;  // one shared UDP port for every connection of the API
  // How long ICE may try before giving up. The failure test cuts it to 1.5 seconds so that it ends
  // well within its wait.
  std::chrono::milliseconds connect_timeout{30000};
};

std::shared_ptr<Api> LoopbackApi(ApiOptions o = {}) {
  MediaEngine m;
  EXPECT_TRUE(m.RegisterCodec(kOpus, MediaKind::kAudio).ok());
  EXPECT_TRUE(m.RegisterCodec(kH264, MediaKind::kVideo).ok());
  m.RegisterDefaultInterceptors();
  SettingEngine s;
  s.SetSkipHelloVerify(true);
  s.SetIncludeLoopbackCandidate(true);
  s.SetIpFilter({"127.0.0.1"});
  s.SetNetworkTypes({"udp4"});
  s.agent().connect_timeout = o.connect_timeout;
  if (o.udp_mux) {
    // The mux opens its own socket and takes its own filters, so loopback and the address have to
    // be allowed here again.
    GatherFilters f;
    f.loopback = true;
    f.ips = std::vector<std::string>{"127.0.0.1"};
    // Port 0 lets the system pick a free one, so parallel runs do not collide.
    auto mux = UdpMux::Listen("127.0.0.1", 0, f);
    EXPECT_TRUE(mux.ok());
    if (mux.ok()) s.SetIceUdpMux(*mux);
  }
  return Api::Create(std::move(m), std::move(s));
}

// What one side saw, for the test thread to wait on.
struct Seen {
  // Guards every field below. The callbacks change them through Note, and the test thread reads
  // them in Wait predicates or under its own lock while packets may still arrive.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  std::vector<std::string> messages;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::shared_ptr<RemoteTrack> track;
  std::vector<std::string> candidates;  // candidate-init JSON, as signalling carries them
  std::vector<std::vector<uint8_t>> rtp;
  bool pair = false;
  bool gathered = false;

  template <class F>
  bool Wait(F f, std::chrono::milliseconds limit = 15s) {
    // The predicate is called with mu held, so it must not call Note or Wait on this object. A
    // false return means that the limit ran out first.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, f);
  }
  void Note(auto f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
  // Takes no lock itself, because it is meant for Wait predicates, where mu is already held and
  // locking it again would deadlock.
  bool Has(PeerConnectionState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// Must be called before the descriptions are set if no early state or candidate is to be missed.
// The callbacks share ownership of the record, so it outlives the test's own pointer if need be.
std::shared_ptr<Seen> Watch(PeerConnection& pc) {
  auto seen = std::make_shared<Seen>();
  pc.OnConnectionStateChange(
      [seen](PeerConnectionState s) { seen->Note([&] { seen->states.push_back(s); }); });
  pc.OnSelectedCandidatePairChange(
      [seen](const CandidatePair&) { seen->Note([&] { seen->pair = true; }); });
  pc.OnGatheringComplete([seen] { seen->Note([&] { seen->gathered = true; }); });
  // An empty optional carries no candidate and is not recorded; Trickle tells the other side about
  // the end by itself. All records name mid "0", index 0, the first of the bundled sections.
  pc.OnIceCandidate([seen](const std::optional<Candidate>& c) {
    if (c)
      seen->Note([&] { seen->candidates.push_back(CandidateInitJson({c->Line(), "0", 0, {}})); });
  });
  pc.OnDataChannel([seen](std::shared_ptr<DataChannel> ch) {
    // The handler is stored in the channel it answers on, so it holds that channel weakly; a
    // strong pointer would keep the channel alive through itself.
    std::weak_ptr<DataChannel> w = ch;
    ch->OnMessage([seen, w](std::span<const uint8_t> d, bool) {
      seen->Note([&] { seen->messages.emplace_back(d.begin(), d.end()); });
      // Sent after Note has returned, so mu is not held during the call into the channel.
      if (auto c = w.lock()) (void)c->SendText("echo " + std::string(d.begin(), d.end()));
    });
    seen->Note([&] { seen->channels.push_back(ch); });
  });
  pc.OnTrack([seen](std::shared_ptr<RemoteTrack> t, std::shared_ptr<RtpReceiver>) {
    t->OnPacket([seen](std::span<const uint8_t> p) {
      // The span does not own its bytes, so each packet is copied to be examined later.
      seen->Note([&] { seen->rtp.emplace_back(p.begin(), p.end()); });
    });
    seen->Note([&] { seen->track = t; });
  });
  return seen;
}

// A 12-byte RTP header without extensions: version 2, payload type, sequence number in network
// order, timestamp 0x1000, SSRC 7. Sequence 258 becomes the bytes 1 and 2. With 100 bytes of
// payload a packet has 112 bytes.
std::vector<uint8_t> Rtp(uint16_t seq, uint8_t pt) {
  std::vector<uint8_t> p = {
      0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x10, 0, 0, 0,
      0,    7};
  for (int i = 0; i < 100; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

struct Variant {
  const char* name;
  bool trickle;  // descriptions without candidates; candidates as JSON records afterwards
  bool udp_mux;  // the answerer's API on one shared UDP port
};
class Loopback : public ::testing::TestWithParam<Variant> {};

// Hands each side's gathered candidates to the other, as a signalling channel would.
void Trickle(PeerConnection& to, Seen& from) {
  ASSERT_TRUE(from.Wait([&] { return from.gathered; }));
  std::vector<std::string> lines;
  {
    // Copied under the lock, so that the calls below run without it and the watched connection's
    // callbacks can still record events.
    std::lock_guard lock(from.mu);
    lines = from.candidates;
  }
  ASSERT_FALSE(lines.empty());
  for (const auto& json : lines) {
    auto init = ParseCandidateInit(json);
    ASSERT_TRUE(init);
    ASSERT_TRUE(to.AddIceCandidate(*init).ok()) << json;
  }
  // An empty candidate marks the end of the list, so the other side knows that no more will come.
  ASSERT_TRUE(to.AddIceCandidate("").ok());
}

TEST_P(Loopback, TwoOfOursConnect) {
  const Variant& v = GetParam();
  auto offerer = LoopbackApi()->NewPeerConnection({});
  auto answerer = LoopbackApi({.udp_mux = v.udp_mux})->NewPeerConnection({});
  ASSERT_TRUE(offerer.ok() && answerer.ok());
  auto& a = **offerer;
  auto& b = **answerer;
  auto sa = Watch(a);
  auto sb = Watch(b);

  auto track = std::make_shared<StaticRtpTrack>(kH264, "cam", "stream", MediaKind::kVideo);
  // The order of these calls fixes the sections: video gets mid "0", audio "1", and the data
  // channel comes last. The answerer's setup below relies on audio being "1".
  ASSERT_TRUE(a.AddTransceiverFromTrack(track, {Direction::kSendOnly}).ok());
  ASSERT_TRUE(a.AddTransceiverFromKind(MediaKind::kAudio, {Direction::kRecvOnly}).ok());
  auto chat = a.CreateDataChannel("chat");
  ASSERT_TRUE(chat.ok());
  (*chat)->OnOpen([sa] { sa->Note([] {}); });
  // A record of its own for the replies, so that they do not mix with what the connection's
  // callbacks note in sa.
  std::shared_ptr<Seen> replies = std::make_shared<Seen>();
  (*chat)->OnMessage([replies](std::span<const uint8_t> d, bool binary) {
    replies->Note([&] { replies->messages.emplace_back(d.begin(), d.end()); });
    EXPECT_FALSE(binary);
  });

  // Non-trickle both ways: each description is taken once gathering is complete.
  auto offer = a.CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  ASSERT_TRUE(a.SetLocalDescription(*offer).ok());
  auto full_offer = a.LocalDescription();
  if (!v.trickle) {
    ASSERT_TRUE(sa->Wait([&] { return sa->gathered; }));
    // Read again after gathering, because the copy taken above may lack candidates. The trickled
    // variant uses that earlier copy on purpose.
    full_offer = a.LocalDescription();
    ASSERT_TRUE(full_offer);
    EXPECT_NE(full_offer->sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(full_offer->sdp.find("a=end-of-candidates"), std::string::npos);
  }
  ASSERT_TRUE(full_offer);

  auto remote_audio = b.AddTransceiverFromKind(MediaKind::kAudio, {Direction::kSendOnly});
  ASSERT_TRUE(remote_audio.ok());
  // Setting the mid before the offer arrives ties this sending transceiver to the offerer's
  // receive-only audio section.
  ASSERT_TRUE((*remote_audio)->SetMid("1").ok());
  auto st = b.SetRemoteDescription(*full_offer);
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto answer = b.CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_TRUE(b.SetLocalDescription(*answer).ok());
  if (!v.trickle) {
    ASSERT_TRUE(sb->Wait([&] { return sb->gathered; }));
  }
  auto full_answer = b.LocalDescription();
  ASSERT_TRUE(full_answer);
  // The offer says actpass and the answerer picks active, so it is the answerer that starts the
  // DTLS handshake.
  EXPECT_NE(full_answer->sdp.find("a=setup:active"), std::string::npos);
  EXPECT_NE(full_answer->sdp.find("a=recvonly"), std::string::npos) << full_answer->sdp;
  st = a.SetRemoteDescription(*full_answer);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Only now do both sides have a remote description, without which AddIceCandidate refuses
  // candidates.
  if (v.trickle) {
    Trickle(b, *sa);
    Trickle(a, *sb);
  }

  ASSERT_TRUE(sa->Wait([&] { return sa->Has(PeerConnectionState::kConnected); }));
  ASSERT_TRUE(sb->Wait([&] { return sb->Has(PeerConnectionState::kConnected); }));
  EXPECT_EQ(sa->states.front(), PeerConnectionState::kConnecting);
  EXPECT_TRUE(sa->pair && sb->pair);

  // The data channel: opened by the offerer, echoed by the answerer.
  ASSERT_TRUE(sb->Wait([&] { return !sb->channels.empty(); }));
  EXPECT_EQ(sb->channels[0]->Label(), "chat");
  // The predicate looks at the channel's own state, which no Note changes. The empty Note in the
  // OnOpen handler is there to wake this wait.
  ASSERT_TRUE(sa->Wait([&] { return (*chat)->State() == DataChannelState::kOpen; }));
  ASSERT_TRUE((*chat)->SendText("hello").ok());
  ASSERT_TRUE(replies->Wait([&] { return !replies->messages.empty(); }));
  EXPECT_EQ(replies->messages[0], "echo hello");
  // A channel opened once the association is up needs no new negotiation.
  auto late = a.CreateDataChannel("late");
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(sb->Wait([&] { return sb->channels.size() == 2; }));
  EXPECT_EQ(sb->channels[1]->Label(), "late");
  // Both channels share one association, where the id is what tells them apart.
  EXPECT_NE(sb->channels[1]->Id(), sb->channels[0]->Id());

  // RTP over SRTP: the bound track's SSRC and the negotiated payload type reach the answerer.
  ASSERT_TRUE(track->bound());
  // Written with payload type 33 and SSRC 7. The checks below expect 102 and the SSRC the remote
  // track reports, while the sequence numbers come through as written.
  for (uint16_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(track->WriteRtp(Rtp(seq, 33)).ok());
  ASSERT_TRUE(sb->Wait([&] { return sb->rtp.size() >= 5; }));
  EXPECT_EQ(sb->track->Kind(), MediaKind::kVideo);
  EXPECT_EQ(sb->track->PayloadType(), 102);
  EXPECT_EQ(sb->track->StreamID(), "stream");
  auto parsed = rtp::Parse(sb->rtp[0]);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->header.ssrc, sb->track->Ssrc());
  EXPECT_EQ(parsed->header.payload_type, 102);
  EXPECT_EQ(parsed->header.sequence, 1);
  EXPECT_EQ(parsed->payload.size(), 100u);
  // A packet that comes after those that overtook it (a NACK's answer, another path) still
  // reaches the track in its place, and once.
  for (uint16_t seq : {6, 8, 9, 7, 10}) ASSERT_TRUE(track->WriteRtp(Rtp(seq, 33)).ok());
  // Waits for number 10 to be last, not for a count. Packets are written as 6 8 9 7 10, so 8 and 9
  // have to be held back until 7 arrives; once 10 is out, 7 has either been delivered ahead of it
  // or been lost.
  ASSERT_TRUE(sb->Wait([&] {
    return !sb->rtp.empty() && rtp::Parse(sb->rtp.back()).ok() &&
           rtp::Parse(sb->rtp.back())->header.sequence == 10;
  }));
  std::vector<uint16_t> order;
  {
    std::lock_guard lock(sb->mu);
    for (const auto& r : sb->rtp) order.push_back(rtp::Parse(r)->header.sequence);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // RTCP the other way: a picture loss indication reaches the sender's side.
  std::shared_ptr<Seen> rtcp_seen = std::make_shared<Seen>();
  // Packets arrive in batches that may hold other RTCP, so the handler picks out the picture loss.
  // The pair flag of this separate record merely stands for "seen" here.
  a.OnRtcp([rtcp_seen](std::span<const rtcp::Packet> ps) {
    for (const auto& p : ps) {
      if (std::holds_alternative<rtcp::PictureLoss>(p))
        rtcp_seen->Note([&] { rtcp_seen->pair = true; });
    }
  });
  // Names the video source as the receiver knows it, so that the sender's side can tell which
  // stream is meant.
  const rtcp::Packet pli = rtcp::PictureLoss{0, sb->track->Ssrc()};
  ASSERT_TRUE(b.WriteRtcp({&pli, 1}).ok());
  EXPECT_TRUE(rtcp_seen->Wait([&] { return rtcp_seen->pair; }));

  // Both channels report their end once the associations are gone.
  auto ended = std::make_shared<Seen>();
  // Two channels with a handle at each end make four, which is the number of "closed" notes the
  // last check waits for.
  for (const auto& ch : {*chat, sb->channels[0], *late, sb->channels[1]}) {
    ch->OnClose([ended] { ended->Note([&] { ended->messages.push_back("closed"); }); });
  }
  ASSERT_TRUE(a.Close().ok());
  EXPECT_EQ(a.ConnectionState(), PeerConnectionState::kClosed);
  // Checked without waiting: by the time Close returns, the state callback must already have run.
  EXPECT_TRUE(sa->Has(PeerConnectionState::kClosed));
  EXPECT_FALSE(track->bound());
  // The other side loses the peer: DTLS close_notify closes it.
  EXPECT_TRUE(sb->Wait([&] { return sb->Has(PeerConnectionState::kClosed); }, 20s));
  (void)b.Close();
  EXPECT_TRUE(ended->Wait([&] { return ended->messages.size() == 4; }));
}

// The name function uses each variant's name as the test's suffix, so names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, Loopback,
                         ::testing::Values(Variant{"whole_descriptions", false, false},
                                           Variant{"trickled_json", true, false},
                                           Variant{"shared_udp_port", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Peers that never finish: the connection reaches "failed" within its deadlines.
TEST(PeerConnection, HostilePeersFail) {
  // In one case ICE finds nobody to talk to; in the other it can connect and the DTLS certificate
  // check must stop it.
  struct Case {
    const char* name;
    bool silent;       // the answerer is gone before the checks
    bool wrong_print;  // the answer names another certificate
  } cases[] = {{"silent", true, false}, {"wrong_fingerprint", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = LoopbackApi({.connect_timeout = std::chrono::milliseconds(1500)});
    auto a = *api->NewPeerConnection({});
    auto b = *api->NewPeerConnection({});
    auto sa = Watch(*a);
    ASSERT_TRUE(a->CreateDataChannel("x").ok());
    auto offer = a->CreateOffer();
    ASSERT_TRUE(offer.ok() && a->SetLocalDescription(*offer).ok());
    // Whole descriptions are used, so the offer is handed over only once it holds its candidates.
    ASSERT_TRUE(sa->Wait([&] { return sa->gathered; }));
    ASSERT_TRUE(b->SetRemoteDescription(*a->LocalDescription()).ok());
    auto answer = b->CreateAnswer();
    ASSERT_TRUE(answer.ok() && b->SetLocalDescription(*answer).ok());
    auto sb = Watch(*b);
    ASSERT_TRUE(sb->Wait([&] { return sb->gathered; }));
    std::string text = b->LocalDescription()->sdp;
    // The replacement is a well-formed fingerprint of a real certificate, so the answer still
    // parses. The mismatch can show only when the peer presents its certificate. The offer has
    // just a data channel, so there is one such section to change.
    if (c.wrong_print) {
      auto other = Certificate::Generate();
      ASSERT_TRUE(other.ok());
      const auto at = text.find("a=fingerprint:");
      const auto end = text.find("\r\n", at);
      text.replace(at, end - at, "a=fingerprint:" + (*other)->fingerprint());
    }
    // Closed only after its answer text was taken, so the offerer gets plausible candidates that
    // nobody answers on.
    if (c.silent) (void)b->Close();
    ASSERT_TRUE(a->SetRemoteDescription({SdpType::kAnswer, text}).ok());
    EXPECT_TRUE(sa->Wait([&] { return sa->Has(PeerConnectionState::kFailed); }, 20s));
    // Failing in the end is not enough: the connection must not have reported connected at any
    // point before that.
    EXPECT_FALSE(sa->Has(PeerConnectionState::kConnected));
    (void)a->Close();
    (void)b->Close();
  }
}

}  // namespace
}  // namespace vidaro::rtc

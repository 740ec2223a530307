// Remote descriptions through a real connection: a remote offer to SetOffer and then the answer
// (plain or complete, with or without a stream attached first), or our offer from a few wanted
// medias and a remote answer to SetAnswer.
//
// Input: a flags byte; for an offer of ours, a count byte and one byte per wanted media; the
// rest is the remote SDP.
//   flags bit 0: we offer (else we answer)
//   flags bits 1-2: the connection's mode (passive consumer, passive producer, active
//                   producer, none)
//   flags bit 3: a stream feeds every media the remote receives and takes the first codec of
//                every media it sends (before our answer, or after the remote's)
//   flags bit 4: a complete answer (else a plain one)
// The API has no network types, so gathering finds no candidate and nothing is ever sent,
// whatever candidates the remote SDP names.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "relay/core/connection.h"
#include "relay/core/node.h"
#include "relay/core/sdp.h"
#include "relay/pkg/rtc/pc/description.h"
#include "relay/pkg/webrtc/api.h"
#include "relay/pkg/webrtc/conn.h"

using namespace vidaro;

namespace {

// FUZZ_VERBOSE=1 prints each step's outcome (for reading one input).
void Say(const char* step, const tiltara::Status& s, const std::string& text = {}) {
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  std::fprintf(stderr, "%s: %s\n%s", step, s.ok() ? "ok" : s.error().text().c_str(), text.c_str());
}

std::shared_ptr<rtc::Api> Api() {
  static const std::shared_ptr<rtc::Api> api = [] {
    webrtc::Filters f;
    f.Networks = std::vector<std::string>{};
    auto a = webrtc::NewServerAPI("", "", &f);
    fuzz::Check(a.ok(), "an API without listeners");
    return *a;
  }();
  return api;
}

std::shared_ptr<webrtc::Conn> NewConn() {
  auto pc = Api()->NewPeerConnection({});
  fuzz::Check(pc.ok(), "a peer connection");
  return webrtc::Conn::New(*pc);
}

void Finish(webrtc::Conn& conn) {
  // Gathering (none to find) ends on the stack's thread: let it end before the next input, so
  // that its steps count for this one.
  if (conn.pc()->LocalDescription()) conn.WaitGathering(std::chrono::seconds(2));
  (void)conn.Close();
}

// The last value of an attribute, as the stack reads mids.
std::optional<std::string> Last(const core::MediaDescription& md, const char* key) {
  std::optional<std::string> v;
  for (const auto& a : md.attributes) {
    if (a.key == key) v = a.value;
  }
  return v;
}

// A section's direction as the stack reads it: the last direction attribute, else sendrecv.
std::string DirectionOf(const core::MediaDescription& md) {
  std::string d = "sendrecv";
  for (const auto& a : md.attributes) {
    if (a.key == "sendrecv" || a.key == "sendonly" || a.key == "recvonly" || a.key == "inactive")
      d = a.key;
  }
  return d;
}

const uint8_t kModes[] = {uint8_t(core::Mode::kPassiveConsumer),
                          uint8_t(core::Mode::kPassiveProducer),
                          uint8_t(core::Mode::kActiveProducer), 0};

// As a stream does: feed every media the remote receives, take the first codec of every one
// it sends.
void Attach(webrtc::Conn& conn) {
  for (const auto& m : conn.GetMedias()) {
    if (m->Codecs.empty()) continue;
    if (m->Direction == core::kDirectionSendonly) {
      auto source = core::NewReceiver(m, m->Codecs[0]);
      (void)conn.AddTrack(m, m->Codecs[0], source);
    } else if (m->Direction == core::kDirectionRecvonly) {
      (void)conn.GetTrack(m, m->Codecs[0]);
    }
  }
}

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Answer(webrtc::Conn& conn, const std::string& offer, uint8_t flags) {
  const auto sd = core::ParseSDP(offer);
  const auto set = conn.SetOffer(offer);
  Say("SetOffer", set);
  fuzz::Check(set.ok() == sd.ok(), "only an unparsable offer is refused");
  if (!set.ok()) return;
  fuzz::Check(conn.GetMedias().size() <= 2 * sd->medias.size(), "at most two medias per section");
  if (flags & 8) Attach(conn);
  const auto answer = (flags & 16) ? conn.GetCompleteAnswer({}, nullptr, std::chrono::milliseconds(0))
                                   : conn.GetAnswer();
  Say("answer", answer.ok() ? tiltara::Status{} : tiltara::Status(answer.error()),
      answer.ok() ? *answer : "");
  if (!answer.ok()) return;
  const auto back = core::ParseSDP(*answer);
  fuzz::Check(back.ok(), "the answer reads back");
  fuzz::Check(back->medias.size() == sd->medias.size(), "one answer section per offered one");
  std::vector<std::string> mids;
  for (size_t i = 0; i < sd->medias.size(); ++i) {
    const auto& o = sd->medias[i];
    const auto& a = back->medias[i];
    fuzz::Check(a.media == o.media, "each answer section is of its offered kind");
    const auto mid = Last(a, "mid");
    if (auto offered = Last(o, "mid")) fuzz::Check(mid == offered, "the offered mid");
    if (a.port == 0 || a.media == "application") continue;
    fuzz::Check(std::find(mids.begin(), mids.end(), mid) == mids.end(), "mids are unique");
    mids.push_back(mid.value_or(""));
    const std::string theirs = DirectionOf(o), ours = DirectionOf(a);
    if (theirs == "sendonly") fuzz::Check(ours != "sendonly" && ours != "sendrecv", "no send back");
    if (theirs == "recvonly") fuzz::Check(ours != "recvonly" && ours != "sendrecv", "no receive");
    if (theirs == "inactive") fuzz::Check(ours == "inactive", "inactive stays");
    for (const auto& f : a.formats) {
      fuzz::Check(std::find(o.formats.begin(), o.formats.end(), f) != o.formats.end(),
                  "answered formats are offered ones");
    }
  }
}

// Our own offer, answered by a connection of ours: that answer is taken, unless it refuses
// every section.
void SelfAnswer(webrtc::Conn& conn, const std::string& offer, uint8_t flags) {
  auto peer = NewConn();
  peer->Mode = uint8_t(core::Mode::kPassiveConsumer);
  fuzz::Check(peer->SetOffer(offer).ok(), "our offer is taken");
  if (flags & 8) Attach(*peer);
  const auto answer = peer->GetAnswer();
  Say("self answer", answer.ok() ? tiltara::Status{} : tiltara::Status(answer.error()),
      answer.ok() ? *answer : "");
  fuzz::Check(answer.ok(), "our offer is answered");
  const auto sd = core::ParseSDP(*answer);
  fuzz::Check(sd.ok(), "our answer parses");
  const bool any = std::any_of(sd->medias.begin(), sd->medias.end(),
                               [](const core::MediaDescription& md) { return md.port != 0; });
  const auto set = conn.SetAnswer(*answer);
  Say("SetAnswer", set);
  fuzz::Check(set.ok() || !any, "our answer is taken");
  Finish(*peer);
}

void Offer(webrtc::Conn& conn, fuzz::Input& in, uint8_t flags) {
  static const char* const kKinds[] = {core::kKindVideo, core::kKindAudio, "application"};
  static const char* const kDirections[] = {core::kDirectionRecvonly, core::kDirectionSendonly,
                                            core::kDirectionSendRecv, ""};
  core::Medias wanted;
  for (int n = in.Byte() % 4; n > 0; --n) {
    const uint8_t b = in.Byte();
    auto m = std::make_shared<core::Media>();
    m->Kind = kKinds[b % 3];
    m->Direction = kDirections[(b / 3) % 4];
    wanted.push_back(m);
  }
  const std::string answer = Text(in.Rest());
  const auto offer = conn.CreateOffer(wanted);
  Say("CreateOffer", offer.ok() ? tiltara::Status{} : tiltara::Status(offer.error()),
      offer.ok() ? *offer : "");
  if (!offer.ok()) return;
  fuzz::Check(rtc::ReadDescription(*offer).ok(), "our offer reads back as a remote one");
  if (answer.empty()) {
    SelfAnswer(conn, *offer, flags);
    return;
  }
  const size_t before = conn.GetMedias().size();
  const auto set = conn.SetAnswer(answer);
  Say("SetAnswer", set);
  if (!set.ok()) {
    fuzz::Check(conn.GetMedias().size() == before, "a refused answer leaves the medias");
    return;
  }
  const auto sd = core::ParseSDP(answer);
  fuzz::Check(sd.ok(), "an accepted answer parses");
  fuzz::Check(conn.GetMedias().size() <= 2 * sd->medias.size(), "at most two medias per section");
  if (flags & 8) Attach(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  auto conn = NewConn();
  conn->Mode = kModes[(flags >> 1) & 3];
  if (flags & 1) {
    Offer(*conn, in, flags);
  } else {
    Answer(*conn, Text(in.Rest()), flags);
  }
  Finish(*conn);
  return 0;
}

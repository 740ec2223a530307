// The RTSP server's request loop: options, describe, announce, setup, play and record.
#include "relay/modules/rtsp/accept.h"

#include <string>
#include <vector>

#include "relay/core/helpers.h"
#include "relay/core/media.h"
#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/pkg/rtsp/rules.h"
#include "relay/pkg/rtsp/sdp.h"

namespace vidaro::rtsp {
namespace {

namespace asio = boost::asio;

tcp::Response Answer(const tcp::Request& req, std::string status = "200 OK") {
  tcp::Response res;
  res.Status = std::move(status);
  res.request = &req;
  return res;
}

// A track's kind is its media's: a codec the relay does not know (MP4A-LATM, say) is still
// audio when it came as audio. A track of no kind is left out of the description.
core::MediaPtr TrackMedia(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const char* direction, size_t track) {
  auto m = std::make_shared<core::Media>();
  m->Kind = media && !media->Kind.empty() ? media->Kind : codec->Kind();
  m->Direction = direction;
  m->Codecs = {codec};
  m->ID = "trackID=" + std::to_string(track);
  return m;
}

// The description a player gets: the tracks it will receive, then those it may send back.
std::string DescribeBody(Conn& c) {
  const auto senders = c.GetSenders();
  const auto receivers = c.GetReceivers();
  core::Medias medias;
  for (size_t i = 0; i < senders.size(); i++) {
    medias.push_back(
        TrackMedia(senders[i]->media, senders[i]->codec(), core::kDirectionRecvonly, i));
  }
  for (size_t k = 0; k < receivers.size(); k++) {
    medias.push_back(TrackMedia(receivers[k]->media, receivers[k]->codec(),
                                core::kDirectionSendonly, senders.size() + k));
  }
  return core::MarshalSDP(c.SessionName, medias);
}

// The media of a player's track number: senders first, then back-channel receivers.
core::MediaPtr PlayerTrack(Conn& c, int track) {
  if (track < 0) return nullptr;
  const auto senders = c.GetSenders();
  const auto receivers = c.GetReceivers();
  const auto n = static_cast<size_t>(track);
  if (n < senders.size()) return senders[n]->media;
  if (n < senders.size() + receivers.size()) return receivers[n - senders.size()]->media;
  return nullptr;
}

bool IsPlayer(const Conn& c) {
  return c.mode() == static_cast<uint8_t>(core::Mode::kPassiveConsumer);
}

// A published description: every media a track the relay receives, on channel 2i.
asio::awaitable<Status> TakeAnnounce(ConnPtr c, std::string sdp) {
  Result<core::Medias> medias = core::Medias();
  if (sdp.size() > kSdpReadOffIo) {
    co_await core::OffIo([&] { medias = UnmarshalSDP(sdp); });
  } else {
    medias = UnmarshalSDP(sdp);
  }
  if (!medias) co_return medias.error();
  for (const auto& m : *medias) {
    if (m->Codecs.empty()) co_return Error("rtsp: announced media without format: " + m->Kind);
  }
  c->SDP = sdp;
  for (size_t i = 0; i < medias->size(); i++) {
    const auto& m = (*medias)[i];
    m->Direction = core::kDirectionRecvonly;  // the relay receives what the peer sends
    c->AddReceiver(m, m->Codecs.front(), RtpChannel(i));
  }
  c->medias = *medias;
  c->SetMode(core::Mode::kPassiveProducer);
  co_return Status();
}

}  // namespace

asio::awaitable<Status> Accept(ConnPtr c, AcceptHooks hooks) {
  bool first = true;
  for (;;) {
    auto req = co_await c->ReadRequest();
    if (!req) co_return req.error();
    if (first) {
      c->URL = req->URL;
      c->UserAgent = req->header.Get("User-Agent");
      first = false;
    }
    c->Fire(*req);

    if (const auto v = c->Validate(*req); !v.valid) {
      tcp::Response res = Answer(*req, "401 Unauthorized");
      res.header.SetVerbatim("Www-Authenticate", kBasicChallenge);
      if (Status st = co_await c->WriteResponse(std::move(res)); !st) co_return st;
      if (v.empty) continue;  // the client may ask again with credentials
      co_return Error("failed authentication");
    }

    const std::string& method = req->Method;
    if (method == "OPTIONS") {
      tcp::Response res = Answer(*req);
      res.header.Set("Public", kPublicMethods);
      if (Status st = co_await c->WriteResponse(std::move(res)); !st) co_return st;
    } else if (method == "DESCRIBE") {
      c->SetMode(core::Mode::kPassiveConsumer);
      c->Fire(std::string(kEventDescribe));
      if (hooks.describe) co_await hooks.describe(c);
      if (c->GetSenders().empty()) {
        co_return co_await c->WriteResponse(Answer(*req, "404 Not Found"));
      }
      c->SDP = DescribeBody(*c);
      tcp::Response res = Answer(*req);
      res.header.Set("Content-Type", "application/sdp");
      res.Body = c->SDP;
      if (Status st = co_await c->WriteResponse(std::move(res)); !st) co_return st;
    } else if (method == "ANNOUNCE") {
      if (req->header.Get("Content-Type") != "application/sdp") {
        co_return Error("wrong content type");
      }
      // A path nobody takes publishers on is refused before its description is read.
      if (hooks.publishable && !hooks.publishable(c)) {
        co_return co_await c->WriteResponse(Answer(*req, "404 Not Found"));
      }
      if (Status st = co_await TakeAnnounce(c, req->Body.value_or("")); !st) co_return st;
      c->Fire(std::string(kEventAnnounce));
      if (hooks.announce) co_await hooks.announce(c);
      if (Status st = co_await c->WriteResponse(Answer(*req)); !st) co_return st;
    } else if (method == "SETUP") {
      tcp::Response res = Answer(*req);
      const std::string transport = req->header.Get("Transport");
      if (!transport.starts_with("RTP/AVP/TCP")) {
        res.Status = "461 Unsupported transport";
      } else {
        c->SetSession(core::RandString(8, 10));
        c->SetState(State::kSetup);
        if (IsPlayer(*c)) {
          const int track = ReqTrackID(req->URL);
          if (auto media = PlayerTrack(*c, track)) {
            media->ID = "SETUP";
            res.header.Set("Transport", "RTP/AVP/TCP;unicast;interleaved=" +
                                            std::to_string(2 * track) + "-" +
                                            std::to_string(2 * track + 1));
          } else {
            res.Status = "400 Bad Request";
          }
        } else {
          res.header.Set("Transport", transport);
        }
      }
      if (Status st = co_await c->WriteResponse(std::move(res)); !st) co_return st;
    } else if (method == "PLAY" || method == "RECORD") {
      if (IsPlayer(*c)) {
        // Tracks the player did not set up stay silent.
        for (const auto& s : c->GetSenders()) {
          if (s->media->ID != "SETUP") s->Close();
        }
      }
      Status st = co_await c->WriteResponse(Answer(*req));
      if (st) c->SetPlayOK();
      co_return st;
    } else if (method == "TEARDOWN") {
      (void)co_await c->WriteResponse(Answer(*req));
      c->SetState(State::kNone);
      co_return c->CloseTransport();
    } else {
      (void)c->CloseTransport();
      co_return Error("unsupported method: " + method);
    }
  }
}

}  // namespace vidaro::rtsp

// The probe's medias from a query, and the senders it binds but never starts.
#include "relay/pkg/probe/probe.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "relay/core/net.h"

namespace vidaro::probe {
namespace {

std::string Upper(std::string s) {
  // toupper is undefined for negative values, so each byte goes through unsigned char first.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

Probe::Probe(const core::Query& query) {
  FormatName = "probe";
  medias = core::ParseQuery(query);
  if (auto it = query.find("microphone"); it != query.end()) {
    for (const auto& value : it->second) {
      auto media = std::make_shared<core::Media>();
      media->Kind = core::kKindAudio;
      media->Direction = core::kDirectionRecvonly;
      size_t start = 0;
      // Splits one value at its commas, keeping the order: "pcma,opus" gives PCMA and then OPUS in
      // a single media. A value with no comma gives one codec.
      for (;;) {
        size_t end = value.find(',', start);
        // With no comma left, npos is passed as the count and takes the rest of the text.
        std::string name = Upper(value.substr(start, end == std::string::npos ? end : end - start));
        auto codec = std::make_shared<core::Codec>();
        // An empty piece, as in "pcma,,opus" or an empty value, matches any codec just as "copy"
        // does.
        codec->Name = name.empty() || name == "COPY" ? core::kCodecAny : name;
        media->Codecs.push_back(codec);
        if (end == std::string::npos) break;
        start = end + 1;
      }
      medias.push_back(media);
    }
  }
}

Status Probe::AddTrack(const core::MediaPtr& media, const core::CodecPtr&,
                       const std::shared_ptr<core::Receiver>& track) {
  // The sender takes the track's own codec; the matched one passed in is ignored.
  auto sender = core::NewSender(media, track->codec());
  sender->Bind(*track);
  AddSender(sender);
  return {};
}

Result<std::shared_ptr<core::Receiver>> Probe::GetTrack(const core::MediaPtr& media,
                                                        const core::CodecPtr& codec) {
  auto r = core::NewReceiver(media, codec);
  // The lock covers only the shared receiver list. Each call adds a new receiver, even for a codec
  // asked for before.
  std::lock_guard lock(conn_mu_);
  receivers_.push_back(r);
  return r;
}

std::shared_ptr<Probe> NewProbe(const core::Query& query) { return std::make_shared<Probe>(query); }

void Probe::StartAsync(std::function<void(Status)> done) {
  // Completion goes through a zero-delay timer, so done is not called directly from here.
  core::After(std::chrono::milliseconds(0), [done = std::move(done)] { done(Status()); });
}

}  // namespace vidaro::probe

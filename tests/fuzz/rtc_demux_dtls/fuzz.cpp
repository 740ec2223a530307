// The first-byte demultiplexer over a run of datagrams: DTLS ones go to a DTLS endpoint (a
// server waiting for a hello, or a client that has sent one), RTP and RTCP ones to their
// readers. Input: one byte choosing the role, then datagrams, each behind a 16-bit length.
#include <chrono>
#include <memory>

#include "fuzz_input.h"
#include "relay/pkg/rtc/dtls/dtls.h"
#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/rtp/rtcp.h"
#include "relay/pkg/rtc/rtp/rtp.h"

namespace {

using namespace vidaro::rtc;

std::unique_ptr<DtlsTransport> NewEndpoint(DtlsRole role, size_t* sent) {
  static auto cert = Certificate::Process();
  DtlsConfig cfg;
  cfg.role = role;
  cfg.remote_fingerprint = (*cert)->fingerprint();
  cfg.skip_hello_verify = false;  // the cookie round too
  DtlsTransport::Callbacks cb;
  cb.send = [sent](std::span<const uint8_t> d) {
    fuzz::Check(!d.empty() && d.size() <= 1200 + 13 + 2048, "records fit a datagram");
    ++*sent;
  };
  auto t = DtlsTransport::Create(cfg, std::move(cb));
  fuzz::Check(t.ok(), "endpoint made");
  return std::move(*t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t sent = 0;
  const auto role = (in.Byte() & 1) ? DtlsRole::kClient : DtlsRole::kServer;
  auto endpoint = NewEndpoint(role, &sent);
  const auto now = std::chrono::steady_clock::now();
  endpoint->Start(now);
  while (!in.Empty()) {
    const auto d = in.Take(in.U16());
    switch (Classify(d)) {
      case PacketKind::kDtls:
        endpoint->Feed(d, now);
        if (endpoint->NextTimeout(now)) endpoint->HandleTimeout(now + std::chrono::seconds(1));
        break;
      case PacketKind::kRtp:
        fuzz::Check(d.size() >= 12, "RTP is told only when its header fits");
        (void)rtp::Parse(d);
        break;
      case PacketKind::kRtcp:
        fuzz::Check(d.size() >= 8 && d[1] >= 192 && d[1] <= 223, "RTCP by its packet type");
        (void)rtcp::Parse(d);
        break;
      default:
        break;
    }
  }
  return 0;
}

// WebSocket key and accept values, the upgrade request, and binary frames in and out.
#include "relay/pkg/tcp/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "relay/core/bytes.h"

namespace vidaro::tcp::websocket {

namespace {

// Carries out the client half of a WebSocket upgrade, then wraps outgoing bytes in masked binary
// frames and unwraps incoming ones. The key made by GetKeyAccept goes into UpgradeRequest, and the
// accept value made with it is what CheckUpgrade compares with the response. After the upgrade
// EncodeFrame builds one complete frame per call, while FrameReader keeps header bytes and the
// unread payload count between calls, so one reader must see the bytes of one connection in order.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// Hashes the key as its Base64 text, without decoding it. The 20 raw digest bytes are then
// encoded, which gives 28 characters.
std::string AcceptFor(std::string_view key) {
  std::string s = std::string(key) + std::string(kGuid);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  return core::EncodeBase64(std::span<const uint8_t>(md, n));
}

KeyAccept GetKeyAccept() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no secure random source: nothing is safe
  KeyAccept ka;
  ka.key = core::EncodeBase64(std::span<const uint8_t>(raw, sizeof raw));
  ka.accept = AcceptFor(ka.key);
  return ka;
}

Result<HttpRequest> UpgradeRequest(std::string_view address, std::string_view key) {
  std::string text(address);
  if (text.starts_with("ws")) text = "http" + text.substr(2);
  auto url = ParseUrl(text);
  if (!url) return url.error();
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(*url);
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "websocket");
  req.header.Set("Sec-WebSocket-Version", "13");
  req.header.Set("Sec-WebSocket-Key", std::string(key));
  req.header.Set("Sec-WebSocket-Protocol", "binary");
  return req;
}

Status CheckUpgrade(const HttpResponse& res, std::string_view expected_accept) {
  if (res.status_code != 101) return Error("wrong status: " + res.status);
  if (res.header.Get("Sec-Websocket-Accept") != expected_accept) {
    return Error("wrong websocket accept");
  }
  return {};
}

std::vector<uint8_t> EncodeFrame(core::Bytes payload, std::array<uint8_t, 4> mask) {
  const size_t n = payload.size();
  std::vector<uint8_t> out;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(n + 14);
  out.push_back(0x82);
  // The shortest length form is used, with the mask bit set: 125 gives 0xFD, 126 gives 0xFE 0x00
  // 0x7E, and 65536 takes the 8-byte form.
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(n + 0x80));
  } else if (n <= 0xFFFF) {
    out.push_back(0xFE);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
    }
  }
  out.insert(out.end(), mask.begin(), mask.end());
  for (size_t i = 0; i < n; i++) out.push_back(payload[i] ^ mask[i % 4]);
  return out;
}

Result<std::vector<uint8_t>> EncodeFrame(core::Bytes payload) {
  std::array<uint8_t, 4> mask;
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    return Error("websocket: no random masking key");
  }
  return EncodeFrame(payload, mask);
}

// One call returns payload of at most one frame, so the caller loops until its input is used up.
Result<size_t> FrameReader::Read(core::Bytes& in, core::MutableBytes out) {
  while (remain_ == 0) {
    // Header: 2 bytes, then 0, 2 or 8 bytes of extended length.
    size_t need = 2;
    // The first two bytes decide how long the header is, so need is worked out again on each pass.
    if (head_len_ >= 2) {
      uint8_t len7 = head_[1] & 0x7F;
      need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    }
    if (head_len_ < need) {
      if (in.empty()) return size_t{0};
      size_t take = std::min(need - head_len_, in.size());
      std::memcpy(head_.data() + head_len_, in.data(), take);
      head_len_ += take;
      in = in.subspan(take);
      // Checked as soon as two bytes are in, before waiting for a length that would not be used.
      if (head_len_ == 2) {
        const int opcode = head_[0] & 0x0F;
        if (opcode != 2) return Error("unsupported frame type: " + std::to_string(opcode));
        // RFC 6455 section 5.1: a client closes the connection on a masked frame.
        if (head_[1] & 0x80) return Error("websocket: masked frame from the server");
      }
      continue;
    }
    uint64_t length = head_[1] & 0x7F;
    if (length == 126) {
      length = (uint64_t{head_[2]} << 8) | head_[3];
    } else if (length == 127) {
      length = 0;
      for (size_t i = 2; i < 10; i++) length = (length << 8) | head_[i];
      // RFC 6455 keeps the top bit zero; such a length is no frame.
      if (length >> 63) return Error("websocket: frame length out of range");
    }
    // Cleared before the payload is read, so that the next frame starts with an empty header.
    head_len_ = 0;
    remain_ = length;
    if (length == 0) return size_t{0};  // an empty frame gives an empty read
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>({remain_, in.size(), out.size()}));
  std::memcpy(out.data(), in.data(), n);
  in = in.subspan(n);
  remain_ -= n;
  return n;
}

}  // namespace vidaro::tcp::websocket

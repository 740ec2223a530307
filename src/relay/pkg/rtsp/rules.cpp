// Camera addresses repaired, Session and Transport headers, track addresses and media filters.
#include "relay/pkg/rtsp/rules.h"

#include <charconv>

namespace vidaro::rtsp {

namespace {

// Converts between RTSP text and values: addresses, Session and Transport headers, track numbers.
// The number readers share Decimal, which accepts only text that is a whole int, and each picks
// its own fallback: 0, an error or -1. TrackAddress ends in UrlParse, so track addresses get the
// same repairs as camera addresses.
std::optional<int> Decimal(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<tcp::Url> UrlParse(std::string_view text) {
  std::string s(text);
  if (s.starts_with("rtsp://rtsp://")) s.erase(0, 7);
  auto u = tcp::ParseUrl(s);
  if (u || !u.error().text().ends_with("after host")) return u;
  size_t scheme = s.find("://");
  if (scheme == std::string::npos || scheme == 0) return u;
  size_t slash = s.find('/', scheme + 4);  // at least one character of host part
  if (slash == std::string::npos) return u;
  s.insert(slash, ":");
  return tcp::ParseUrl(s);
}

SessionInfo ParseSession(std::string_view header) {
  SessionInfo info;
  size_t semi = header.find(';');
  if (semi == std::string_view::npos || semi == 0) {
    info.session = std::string(header);
    return info;
  }
  info.session = std::string(header.substr(0, semi));
  if (size_t t = header.find("timeout="); t != std::string_view::npos && t > 0) {
    // Digits must run to the end of the header: ";timeout=60" gives 60, anything after them gives
    // 0.
    info.keepalive = Decimal(header.substr(t + 8)).value_or(0);
  }
  return info;
}

Result<uint8_t> ParseTransportChannel(std::string_view header) {
  if (!header.starts_with("RTP/AVP/TCP;") && header.find(";interleaved=") == std::string_view::npos) {
    return Error("wrong transport: " + std::string(header));
  }
  std::string_view rest;
  if (size_t i = header.find("interleaved="); i != std::string_view::npos) {
    rest = header.substr(i + 12);
    // "2-3" leaves "2"; without an interleaved part the text stays empty and Decimal refuses it.
    rest = rest.substr(0, rest.find('-'));
  }
  auto v = Decimal(rest);
  if (!v || *v < 0 || *v > 255) {
    return Error("strconv.ParseUint: parsing \"" + std::string(rest) + "\": invalid syntax");
  }
  return static_cast<uint8_t>(*v);
}

// Each track takes two adjacent channels, so track 1 asks for 2-3.
std::string SetupTransport(size_t track) {
  return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track) + "-" +
         std::to_string(2 * track + 1);
}

Result<tcp::Url> TrackAddress(const tcp::Url& base, std::string_view control) {
  // A control that is a full address replaces the base entirely.
  if (control.find("://") != std::string_view::npos) return UrlParse(control);
  std::string s = base.String();
  if (!s.ends_with('/') && !control.starts_with('/')) s += '/';
  s += control;
  return UrlParse(s);
}

core::Medias FilterMedias(const core::Medias& medias, std::string_view filter) {
  if (filter.empty()) return medias;
  core::Medias out;
  for (const auto& m : medias) {
    // The kind is looked up inside the filter, so "video,audio" keeps both.
    if (filter.find(m->Kind) != std::string_view::npos) out.push_back(m);
  }
  return out;
}

int ReqTrackID(const tcp::Url& url) {
  // A query wins over the path; the number follows the last "=", so "/cam/trackID=1" gives 1.
  std::string_view s = url.raw_query.empty() ? std::string_view(url.path) : url.raw_query;
  size_t eq = s.rfind('=');
  if (eq == std::string_view::npos || eq == 0) return -1;
  return Decimal(s.substr(eq + 1)).value_or(-1);
}

}  // namespace vidaro::rtsp

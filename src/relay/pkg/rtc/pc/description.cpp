// Reading remote session descriptions and writing our own, for the peer connection.
#include "relay/pkg/rtc/pc/description.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "relay/core/sdp.h"

namespace vidaro::rtc {

namespace {

using tiltara::Error;

template <class T>
std::optional<T> Number(std::string_view s) {
  // The whole text has to be the number: "96" gives 96, while "96x", "" and, for uint8_t, "300"
  // give nullopt, because from_chars either stops early or reports an error. Callers rely on this
  // to drop malformed attribute lines instead of keeping half of a value.
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits at the first blank: "96 H264/90000" -> {"96", "H264/90000"}.
std::pair<std::string_view, std::string_view> Head(std::string_view s) {
  // Both halves are views into the caller's text, so nothing is copied and they must not outlive
  // it. Without a blank the second half is empty, which is how the loops over mids and ssrcs below
  // know they are done.
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  // A run of blanks counts as one separator, so a later Head() on the rest does not begin with an
  // empty word.
  std::string_view rest = s.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return {s.substr(0, sp), rest};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 4566 token characters: what a mid may be made of (a group line is cut at blanks).
bool IsToken(std::string_view s) {
  // An empty mid is refused here; ReadMedia calls this only when an a=mid line was present, so a
  // section without one still passes.
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The ranges leave out the blank, control characters, the double quote, the comma, the slash,
    // the colon and bytes above 0x7e. A mid holding a blank would turn into two names in the
    // BUNDLE line.
    const bool ok = c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2a || c == 0x2b || c == 0x2d ||
                    c == 0x2e || (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) ||
                    (c >= 0x5e && c <= 0x7e);
    if (!ok) return false;
  }
  return true;
}

// Outside text for an error line: printable ASCII only.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

CodecParameters* FindCodec(std::vector<CodecParameters>& codecs, uint8_t pt) {
  // The pointer goes into the vector, so it is good only until the next codec is added.
  for (auto& c : codecs) {
    if (c.payload_type == pt) return &c;
  }
  return nullptr;
}

// Reads one m= section in two stages: the attribute loop collects values in whatever order the
// remote wrote them, and the steps after it settle what depends on several lines (wildcard
// feedback, codec order, repair ssrcs, the SCTP port). A malformed codec, ssrc or extmap line is
// skipped; only the format count, a bad mid or missing rtcp-mux fails the section.
Result<MediaSection> ReadMedia(const core::MediaDescription& md) {
  MediaSection m;
  m.kind = md.media;
  // Port 0 with bundle-only is a section that lives on the bundle's transport (RFC 8843).
  m.rejected = md.port == 0 && !md.Attribute("bundle-only");
  m.formats = md.formats;
  if (m.formats.size() > kMaxSdpCodecs) return Error("sdp: too many formats");
  const bool rtp = m.kind == "audio" || m.kind == "video";
  // Static payload types need no rtpmap.
  for (const auto& f : md.formats) {
    if (m.kind != "audio") break;
    // Entered before the attributes are read, so an rtpmap for payload type 0 or 8 finds this
    // entry and overwrites it in place instead of adding a second one.
    if (f == "0") m.codecs.push_back({"audio/PCMU", 8000, 1, "", 0, {}});
    if (f == "8") m.codecs.push_back({"audio/PCMA", 8000, 1, "", 8, {}});
  }
  std::vector<RtcpFeedback> any_feedback;  // rtcp-fb:* lines
  std::vector<uint32_t> repair;
  bool has_mid = false;
  for (const auto& a : md.attributes) {
    const std::string& k = a.key;
    std::string_view v = a.value;
    if (k == "mid") {
      m.mid = a.value;
      has_mid = true;
    } else if (auto d = DirectionFromName(k)) {
      m.direction = *d;
    } else if (k == "rtcp-mux") {
      m.rtcp_mux = true;
    } else if (k == "ice-ufrag") {
      m.ice_ufrag = a.value;
    } else if (k == "ice-pwd") {
      m.ice_pwd = a.value;
    } else if (k == "fingerprint") {
      // The first sha-256 line wins and other hashes are passed over, so a remote may list
      // several. The value keeps the hash name as well as the digest.
      if (m.fingerprint.empty() && Lower(Head(v).first) == "sha-256") m.fingerprint = a.value;
    } else if (k == "setup") {
      m.setup = a.value;
    } else if (k == "rtpmap" && rtp) {
      auto [pt_text, enc] = Head(v);
      auto pt = Number<uint8_t>(pt_text);
      // An RTP payload type has seven bits, so 128 to 255 parse as uint8_t but are still refused.
      if (!pt || *pt > 127) continue;
      // NAME/rate[/channels]
      size_t s1 = enc.find('/');
      if (s1 == std::string_view::npos) continue;
      std::string_view name = enc.substr(0, s1);
      std::string_view rest = enc.substr(s1 + 1);
      size_t s2 = rest.find('/');
      // For "opus/48000/2" the name is "opus", the rate 48000 and the channels 2. For "H264/90000"
      // s2 is npos, so substr takes all of the rest as the rate.
      auto rate = Number<uint32_t>(rest.substr(0, s2));
      // Zero means the channel count was not given, and CodecMatches counts that as one. The
      // optional becomes empty only when a count is written but does not parse, and then the line
      // is skipped.
      std::optional<uint16_t> channels = uint16_t{0};
      if (s2 != std::string_view::npos) channels = Number<uint16_t>(rest.substr(s2 + 1));
      if (!rate || !channels || name.empty()) continue;
      // A repeated rtpmap for a payload type replaces the name, rate and channels of the existing
      // entry, so a payload type gets no second entry from it.
      CodecParameters* c = FindCodec(m.codecs, *pt);
      if (c == nullptr) {
        if (m.codecs.size() >= kMaxSdpCodecs) continue;
        m.codecs.emplace_back();
        c = &m.codecs.back();
        c->payload_type = *pt;
      }
      c->mime_type = m.kind + "/" + std::string(name);
      c->clock_rate = *rate;
      c->channels = *channels;
    } else if (k == "fmtp" && rtp) {
      auto [pt_text, params] = Head(v);
      auto pt = Number<uint8_t>(pt_text);
      if (!pt) continue;
      // Parameters attach to a codec that is already known, so an fmtp line counts only after its
      // rtpmap, or for a static payload type.
      if (CodecParameters* c = FindCodec(m.codecs, *pt)) c->fmtp = std::string(params);
    } else if (k == "rtcp-fb" && rtp) {
      auto [pt_text, fb] = Head(v);
      auto [type, param] = Head(fb);
      if (type.empty()) continue;
      RtcpFeedback f{std::string(type), std::string(param)};
      if (pt_text == "*") {
        // Wildcard feedback is held back until the loop ends, since codecs may still follow. The
        // cap of 16 bounds what a remote can make us store, here and per codec.
        if (any_feedback.size() < 16) any_feedback.push_back(f);
      } else if (auto pt = Number<uint8_t>(pt_text)) {
        CodecParameters* c = FindCodec(m.codecs, *pt);
        if (c != nullptr && c->rtcp_feedback.size() < 16) c->rtcp_feedback.push_back(f);
      }
    } else if (k == "extmap") {
      auto [id_text, rest] = Head(v);
      // When there is no slash, find returns npos and substr keeps the whole id.
      id_text = id_text.substr(0, id_text.find('/'));  // "3/sendonly"
      auto id = Number<uint16_t>(id_text);
      auto uri = Head(rest).first;
      if (id && *id >= 1 && *id <= 255 && !uri.empty() && m.extmaps.size() < 32) {
        m.extmaps.push_back({*id, std::string(uri)});
      }
    } else if (k == "msid") {
      auto [stream, track] = Head(v);
      m.msid_stream = stream;
      m.msid_track = Head(track).first;
    } else if (k == "ssrc") {
      auto [ssrc_text, attr] = Head(v);
      auto ssrc = Number<uint32_t>(ssrc_text);
      if (!ssrc) continue;
      // A source normally has several a=ssrc lines (cname, msid), so its number is stored once, in
      // order of first appearance.
      if (std::find(m.ssrcs.begin(), m.ssrcs.end(), *ssrc) == m.ssrcs.end() &&
          m.ssrcs.size() < kMaxSdpSsrcs) {
        m.ssrcs.push_back(*ssrc);
      }
      if (attr.starts_with("cname:") && m.cname.empty()) m.cname = attr.substr(6);
      // The msid on an ssrc line is only a fallback: it is taken while no stream is known, and a
      // section-level a=msid line replaces it even when it comes later.
      if (attr.starts_with("msid:") && m.msid_stream.empty()) {
        auto [stream, track] = Head(attr.substr(5));
        m.msid_stream = stream;
        m.msid_track = Head(track).first;
      }
    } else if (k == "ssrc-group") {
      auto [semantics, list] = Head(v);
      // In both groups the first ssrc is the media source and the others carry its repair data.
      // "FID 1111 2222" puts 2222 into repair and leaves 1111 alone.
      if (semantics != "FID" && semantics != "FEC-FR") continue;
      auto [primary, rest] = Head(list);
      while (!rest.empty() && repair.size() < kMaxSdpSsrcs) {
        auto [one, more] = Head(rest);
        if (auto s = Number<uint32_t>(one)) repair.push_back(*s);
        rest = more;
      }
    } else if (k == "sctp-port") {
      if (auto p = Number<uint16_t>(v)) m.sctp_port = *p;
    } else if (k == "sctpmap") {  // the older form: "5000 webrtc-datachannel 1024"
      if (auto p = Number<uint16_t>(Head(v).first)) m.sctp_port = *p;
    } else if (k == "max-message-size") {
      if (auto n = Number<uint32_t>(v)) m.max_message_size = *n;
    }
  }
  for (auto& c : m.codecs) {
    // A codec with feedback lines of its own keeps just those; the wildcard set goes to codecs
    // that have none.
    if (c.rtcp_feedback.empty()) c.rtcp_feedback = any_feedback;
  }
  // The m= line's order is the remote's preference.
  auto rank = [&](const CodecParameters& c) {
    // A payload type missing from the m= line ranks as formats.size(), the value the erase below
    // tests for.
    auto it = std::find(md.formats.begin(), md.formats.end(), std::to_string(c.payload_type));
    return it - md.formats.begin();
  };
  // Formats without an rtpmap are not codecs anyone can send, and an rtpmap for a payload type
  // the m= line does not list is not on offer.
  std::erase_if(m.codecs, [&](const CodecParameters& c) {
    return c.mime_type.empty() || rank(c) == static_cast<std::ptrdiff_t>(md.formats.size());
  });
  // Needed because static types were entered first: with formats "111 0" the list starts as PCMU,
  // opus and is put back to opus, PCMU. NegotiateCodecs keeps this order in its result.
  std::stable_sort(m.codecs.begin(), m.codecs.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  // Done after the loop because an ssrc-group line may stand before or after the ssrc lines it
  // speaks of.
  std::erase_if(m.ssrcs, [&](uint32_t s) {
    return std::find(repair.begin(), repair.end(), s) != repair.end();
  });
  // In the older form the only format is the port number. With "webrtc-datachannel" the parse
  // fails and the default of 5000 below applies.
  if (m.kind == "application" && !m.sctp_port && md.formats.size() == 1) {
    if (auto p = Number<uint16_t>(md.formats[0])) m.sctp_port = *p;  // "m=... DTLS/SCTP 5000"
  }
  if (!m.sctp_port && m.kind == "application") m.sctp_port = 5000;
  if (m.mid.size() > kMaxMidSize) return Error("sdp: mid too long");
  // has_mid tells a written but empty a=mid, which is refused, from a missing one, which
  // NameSections can fill in later.
  if (has_mid && !IsToken(m.mid)) {
    return Error("sdp: mid \"" + Printable(m.mid) + "\" is not a token");
  }
  // RTP and RTCP share one transport here, so a live section must agree to rtcp-mux. A rejected
  // one carries no media and is let through.
  if (rtp && !m.rejected && !m.rtcp_mux) return Error("sdp: media " + m.mid + " without rtcp-mux");
  return m;
}

std::string Fmt(const CodecParameters& c) { return std::to_string(c.payload_type); }

void Add(core::MediaDescription& md, std::string key, std::string value = {}) {
  md.attributes.push_back({std::move(key), std::move(value)});
}

}  // namespace

// Session-level attributes are read first, since each section then inherits those it lacks. The
// sections follow, and one of them finally supplies the transport values for the whole
// description. The first error ends the reading, so no partial result is returned.
Result<RemoteSdp> ReadDescription(std::string_view sdp) {
  // Checked ahead of the parser so that oversized input costs no parsing work.
  if (sdp.size() > kMaxSdpSize) return Error("sdp: description too large");
  auto parsed = core::ParseSDP(sdp);
  if (!parsed.ok()) return parsed.error();
  const core::SessionDescription& sd = *parsed;
  if (sd.medias.empty()) return Error("sdp: no media section");
  if (sd.medias.size() > kMaxSdpMedias) return Error("sdp: too many media sections");
  RemoteSdp d;
  std::string s_ufrag, s_pwd, s_fingerprint, s_setup;
  for (const auto& a : sd.attributes) {
    if (a.key == "group" && d.bundle.empty()) {
      auto [semantics, mids] = Head(a.value);
      // A group of another kind leaves d.bundle empty, so a later BUNDLE line is still taken.
      if (semantics != "BUNDLE") continue;
      while (!mids.empty()) {
        auto [one, rest] = Head(mids);
        if (!one.empty()) d.bundle.emplace_back(one);
        mids = rest;
      }
    } else if (a.key == "ice-ufrag") {
      s_ufrag = a.value;
    } else if (a.key == "ice-pwd") {
      s_pwd = a.value;
    } else if (a.key == "fingerprint") {
      if (s_fingerprint.empty() && Lower(Head(a.value).first) == "sha-256") {
        s_fingerprint = a.value;
      }
    } else if (a.key == "setup") {
      s_setup = a.value;
    } else if (a.key == "ice-lite") {
      d.ice_lite = true;
    }
  }
  for (size_t i = 0; i < sd.medias.size(); ++i) {
    auto m = ReadMedia(sd.medias[i]);
    if (!m.ok()) return m.error();
    // A section's own value wins. The four attributes are filled in separately, so a section may
    // have its own ufrag and still take the session's fingerprint.
    if (m->ice_ufrag.empty()) m->ice_ufrag = s_ufrag;
    if (m->ice_pwd.empty()) m->ice_pwd = s_pwd;
    if (m->fingerprint.empty()) m->fingerprint = s_fingerprint;
    if (m->setup.empty()) m->setup = s_setup;
    for (const auto& a : sd.medias[i].attributes) {
      // Candidates from all sections go into one list, as there is a single transport. Those past
      // the cap are dropped without failing the description.
      if (a.key == "candidate" && d.candidates.size() < kMaxSdpCandidates) {
        // The attribute key was split off by the parser, so the prefix is put back;
        // WriteDescription strips it again for our own lines.
        d.candidates.push_back("candidate:" + a.value);
      } else if (a.key == "end-of-candidates") {
        d.end_of_candidates = true;
      }
    }
    // A mid names one section (the answer and the transceivers are matched by it).
    if (!m->mid.empty() && std::any_of(d.medias.begin(), d.medias.end(),
                                       [&](const MediaSection& o) { return o.mid == m->mid; })) {
      // Sections without a mid are exempt from this test, since several may lack one until
      // NameSections runs.
      return Error("sdp: mid " + m->mid + " used twice");
    }
    d.medias.push_back(std::move(*m));
  }
  // One transport for everything: the first section that is not rejected, bundled first.
  const MediaSection* lead = nullptr;
  for (const auto& m : d.medias) {
    if (m.rejected) continue;
    // With bundle "1 0" and sections 0 and 1, section 0 is the provisional lead until section 1 is
    // reached and replaces it. If the bundle's first section is rejected or absent, the first live
    // section stays the lead.
    if (!d.bundle.empty() && m.mid == d.bundle.front()) {
      lead = &m;
      break;
    }
    if (lead == nullptr) lead = &m;
  }
  if (lead == nullptr) return Error("sdp: every media section is rejected");
  d.ice_ufrag = lead->ice_ufrag;
  d.ice_pwd = lead->ice_pwd;
  d.fingerprint = lead->fingerprint;
  d.setup = lead->setup;
  // Only the lead's credentials are checked, after the session's values have been filled in.
  if (d.ice_ufrag.empty() || d.ice_pwd.empty()) return Error("sdp: no ICE credentials");
  if (d.ice_ufrag.size() > 256 || d.ice_pwd.size() > 256)
    return Error("sdp: ICE credentials too long");
  if (d.fingerprint.empty()) return Error("sdp: no sha-256 fingerprint");
  // Without a setup line the remote is treated as leaving the DTLS role to us. Any other value,
  // such as "holdconn", is refused below.
  if (d.setup.empty()) d.setup = "actpass";
  if (d.setup != "actpass" && d.setup != "active" && d.setup != "passive") {
    return Error("sdp: setup " + d.setup + " not taken");
  }
  return d;
}

// Existing names are left alone and the gaps get the lowest free numbers: {"", "0", ""} becomes
// {"1", "0", "2"}. The same input always gives the same names, which lets separate callers agree
// on them.
std::vector<std::string> SectionNames(std::vector<std::string> mids) {
  size_t next = 0;
  for (auto& m : mids) {
    if (!m.empty()) continue;
    std::string mid;
    do {
      mid = std::to_string(next++);
    } while (std::find(mids.begin(), mids.end(), mid) != mids.end());
    m = std::move(mid);
  }
  return mids;
}

void NameSections(RemoteSdp& d) {
  std::vector<std::string> mids;
  for (const auto& m : d.medias) mids.push_back(m.mid);
  // Uses SectionNames rather than its own numbering, so both give identical names. The size and
  // order of the list are unchanged, which makes the index loop below valid.
  mids = SectionNames(std::move(mids));
  for (size_t i = 0; i < mids.size(); ++i) d.medias[i].mid = std::move(mids[i]);
}

std::string WriteDescription(const LocalSdp& d) {
  core::SessionDescription sd;
  sd.origin_username = "-";
  sd.session_id = d.session_id;
  sd.session_version = d.session_version;
  sd.origin = {"IN", "IP4", "127.0.0.1"};
  sd.session_name = "-";
  sd.timings = {{0, 0}};
  std::string bundle = "BUNDLE";
  for (const auto& m : d.medias) {
    // Rejected sections have no transport, so they stay out of the group but still get their m=
    // section below, which keeps the section positions.
    if (!m.rejected && !m.mid.empty()) bundle += " " + m.mid;
  }
  // "BUNDLE" alone is six characters, so a longer string means at least one mid was added.
  if (bundle.size() > 6) sd.attributes.push_back({"group", bundle});
  sd.attributes.push_back({"extmap-allow-mixed", ""});
  sd.attributes.push_back({"msid-semantic", " WMS *"});
  bool candidates_written = false;
  for (const auto& m : d.medias) {
    core::MediaDescription md;
    md.media = m.kind;
    // Port 9 is the usual placeholder when the real addresses come as ICE candidates; port 0 marks
    // the section as rejected.
    md.port = m.rejected ? 0 : 9;
    const bool app = m.kind == "application";
    md.protos = app ? std::vector<std::string>{"UDP", "DTLS", "SCTP"}
                    : std::vector<std::string>{"UDP", "TLS", "RTP", "SAVPF"};
    if (app) {
      md.formats = {"webrtc-datachannel"};
    } else if (m.rejected || m.codecs.empty()) {
      // An m= line needs at least one format, so "0" stands in when there is nothing to repeat. A
      // live RTP section with no codecs takes this path too.
      md.formats = m.rejected_formats.empty() ? std::vector<std::string>{"0"} : m.rejected_formats;
    } else {
      for (const auto& c : m.codecs) md.formats.push_back(Fmt(c));
    }
    md.connection = core::SdpConnection{"IN", "IP4", "0.0.0.0"};
    // A rejected section carries only its mid. Leaving the loop body here also keeps it from using
    // up the one-time candidate block below.
    if (m.rejected) {
      Add(md, "mid", m.mid);
      sd.medias.push_back(std::move(md));
      continue;
    }
    Add(md, "ice-ufrag", d.ice_ufrag);
    Add(md, "ice-pwd", d.ice_pwd);
    Add(md, "ice-options", "trickle");
    Add(md, "fingerprint", d.fingerprint);
    Add(md, "setup", d.setup);
    Add(md, "mid", m.mid);
    // All sections share one transport, so the candidates are written once, in the first section
    // that is not rejected.
    if (!candidates_written) {
      candidates_written = true;
      for (const auto& line : d.candidates) {
        std::string_view v = line;
        if (v.starts_with("candidate:")) v.remove_prefix(10);
        Add(md, "candidate", std::string(v));
      }
      if (d.end_of_candidates) Add(md, "end-of-candidates");
    }
    // A data section has no direction, codecs or ssrc, so it ends here.
    if (app) {
      Add(md, "sctp-port", std::to_string(m.sctp_port));
      Add(md, "max-message-size", std::to_string(m.max_message_size));
      sd.medias.push_back(std::move(md));
      continue;
    }
    for (const auto& e : m.extmaps) Add(md, "extmap", std::to_string(e.id) + " " + e.uri);
    Add(md, DirectionName(m.direction));
    // The msid and ssrc lines announce a source, so they need both an ssrc and a direction that
    // sends; a recvonly section leaves them out even if an ssrc is set.
    const bool track = m.ssrc && Sends(m.direction);
    if (track) Add(md, "msid", m.msid_stream + " " + m.msid_track);
    Add(md, "rtcp-mux");
    Add(md, "rtcp-rsize");
    for (const auto& c : m.codecs) {
      std::string map =
          Fmt(c) + " " + std::string(CodecName(c.mime_type)) + "/" + std::to_string(c.clock_rate);
      // The channel count is written only above one: opus with two channels gives "opus/48000/2",
      // while mono or unset gives just the rate.
      if (c.channels > 1) map += "/" + std::to_string(c.channels);
      Add(md, "rtpmap", map);
      for (const auto& fb : c.rtcp_feedback) {
        Add(md, "rtcp-fb",
            Fmt(c) + " " + fb.type + (fb.parameter.empty() ? "" : " " + fb.parameter));
      }
      if (!c.fmtp.empty()) Add(md, "fmtp", Fmt(c) + " " + c.fmtp);
    }
    if (track) {
      const std::string ssrc = std::to_string(*m.ssrc);
      Add(md, "ssrc", ssrc + " cname:" + d.cname);
      // Repeats the stream and track of the a=msid line at ssrc level, the form ReadMedia also
      // accepts as a fallback.
      Add(md, "ssrc", ssrc + " msid:" + m.msid_stream + " " + m.msid_track);
    }
    sd.medias.push_back(std::move(md));
  }
  return core::WriteSDP(sd);
}

std::vector<CodecParameters> NegotiateCodecs(const std::vector<CodecParameters>& ours,
                                             const std::vector<CodecParameters>& theirs) {
  std::vector<CodecParameters> out;
  // Their list is the outer loop, so the result follows the remote's preference. For each of their
  // codecs the first match in ours is used, and those without a match are left out.
  for (const auto& t : theirs) {
    for (const auto& o : ours) {
      if (!CodecMatches(o, t)) continue;
      // Starting from their entry keeps their payload type, which is the number they know the
      // codec by, even where ours differs.
      CodecParameters c = t;
      c.mime_type = o.mime_type;  // our spelling: "audio/opus" for their "OPUS"
      c.rtcp_feedback.clear();
      for (const auto& fb : t.rtcp_feedback) {
        // Feedback is kept only if type and parameter are both equal to one of ours, so neither
        // side is promised messages it did not list.
        if (std::find(o.rtcp_feedback.begin(), o.rtcp_feedback.end(), fb) !=
            o.rtcp_feedback.end()) {
          c.rtcp_feedback.push_back(fb);
        }
      }
      // Their parameters stand when given; ours fill in only when they sent none.
      if (c.fmtp.empty()) c.fmtp = o.fmtp;
      out.push_back(std::move(c));
      break;
    }
  }
  return out;
}

}  // namespace vidaro::rtc

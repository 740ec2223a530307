// RTSP and HTTP message heads read and written: start lines, header fields, bodies.
#include "relay/pkg/tcp/message.h"

#include <cctype>
#include <charconv>

namespace vidaro::tcp {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// strings.SplitN(s, " ", 3): at most three parts, the last keeps its blanks.
std::vector<std::string_view> SplitLine(std::string_view s) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  parts.push_back(s);
  return parts;
}

// Decimal with an optional sign, as the wire may carry it.
std::optional<long long> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Error TooLarge() { return Error("RTSP header block too large"); }

// One line ending in LF from `pos`; nothing when no LF has arrived yet.
std::optional<std::string_view> Line(std::string_view in, size_t& pos) {
  size_t nl = in.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = in.substr(pos, nl - pos);
  pos = nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The header block after the first line and the body. Nothing while incomplete.
Result<std::optional<size_t>> ReadRest(std::string_view in, size_t pos, const MessageLimits& limits,
                                       Header& header, std::optional<std::string>& body,
                                       size_t& need) {
  for (;;) {
    auto line = Line(in, pos);
    if (!line) {
      if (in.size() > limits.max_header_block) return TooLarge();
      return std::optional<size_t>();
    }
    if (pos > limits.max_header_block) return TooLarge();
    if (line->empty()) break;
    size_t colon = line->find(':');
    std::string_view key = colon == std::string_view::npos ? "" : line->substr(0, colon);
    bool valid = !key.empty();
    for (char c : key) valid = valid && IsTokenChar(c);
    if (!valid) return Error("malformed MIME header line: " + std::string(*line));
    header.Add(key, std::string(TrimBlanks(line->substr(colon + 1))));
  }
  if (std::string v = header.Get("Content-Length"); !v.empty()) {
    auto n = ParseInt(v);
    long long length = n.value_or(0);
    if (length < 0) return Error("wrong Content-Length: " + v);
    if (static_cast<unsigned long long>(length) > limits.max_body) {
      return Error("RTSP body too large: " + v);
    }
    if (in.size() - pos < static_cast<size_t>(length)) {
      need = pos + static_cast<size_t>(length);
      return std::optional<size_t>();
    }
    body = std::string(in.substr(pos, static_cast<size_t>(length)));
    pos += static_cast<size_t>(length);
  }
  return std::optional<size_t>(pos);
}

void WriteHeader(std::string& out, const Header& header, bool redact) {
  for (const auto& f : header.Fields()) {
    if (f.values.empty()) continue;
    out += f.name;
    out += ": ";
    bool secret = EqualFold(f.name, "Authorization") || EqualFold(f.name, "Proxy-Authorization");
    out += redact && secret ? "***" : f.values.front();
    out += "\r\n";
  }
  out += "\r\n";
}

std::string RequestText(const Request& r, bool redact) {
  std::string out = r.Method + " " + (redact ? r.URL.Redacted() : r.URL.String()) + " " + r.Proto +
                    "\r\n";
  WriteHeader(out, r.header, redact);
  if (r.Body) out += *r.Body;
  return out;
}

std::string ResponseText(const Response& r, bool redact) {
  std::string out = r.Proto + " " + r.Status + "\r\n";
  WriteHeader(out, r.header, redact);
  if (r.Body) out += *r.Body;
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : Lower(c);
    upper = c == '-';
  }
  return out;
}

Header::Field* Header::Find(std::string_view name) {
  for (auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::Find(std::string_view name) const {
  return const_cast<Header*>(this)->Find(name);
}

std::string Header::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f == nullptr || f->values.empty() ? std::string() : f->values.front();
}

bool Header::Has(std::string_view name) const { return Find(name) != nullptr; }

void Header::Set(std::string_view name, std::string value) {
  SetVerbatim(CanonicalKey(name), std::move(value));
}

void Header::SetVerbatim(std::string name, std::string value) {
  Del(name);
  fields_.push_back({std::move(name), {std::move(value)}});
}

void Header::Add(std::string_view name, std::string value) {
  if (Field* f = Find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  fields_.push_back({CanonicalKey(name), {std::move(value)}});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::string Request::String() const { return RequestText(*this, false); }
// Addresses in headers and bodies too (a Content-Base, an SDP's control lines).
std::string Request::LogString() const { return MaskCredentials(RequestText(*this, true)); }
std::string Response::String() const { return ResponseText(*this, false); }
std::string Response::LogString() const { return MaskCredentials(ResponseText(*this, true)); }

namespace {

// The first line, then the type's own reading of it, then headers and body.
template <class T, class FirstLine>
Result<std::optional<Parsed<T>>> ParseMessage(std::string_view in, const MessageLimits& limits,
                                              size_t* need, FirstLine first_line) {
  size_t unused = 0;
  size_t& wanted = need != nullptr ? *need : unused;
  wanted = 0;
  size_t pos = 0;
  auto line = Line(in, pos);
  if (!line) {
    if (in.size() > limits.max_header_block) return TooLarge();
    return std::optional<Parsed<T>>();
  }
  Parsed<T> p;
  if (Status s = first_line(*line, p.message); !s.ok()) return s.error();
  auto end = ReadRest(in, pos, limits, p.message.header, p.message.Body, wanted);
  if (!end) return end.error();
  if (!*end) return std::optional<Parsed<T>>();
  p.consumed = **end;
  return std::optional<Parsed<T>>(std::move(p));
}

}  // namespace

Result<std::optional<Parsed<Request>>> ParseRequest(std::string_view in,
                                                    const MessageLimits& limits, size_t* need) {
  return ParseMessage<Request>(in, limits, need, [](std::string_view line, Request& r) -> Status {
    auto parts = SplitLine(line);
    if (parts.size() != 3) return Error("wrong request: " + std::string(line));
    r.Method = std::string(parts[0]);
    auto url = ParseUrl(parts[1]);
    if (!url) return url.error();
    r.URL = std::move(*url);
    r.Proto = std::string(parts[2]);
    return {};
  });
}

Result<std::optional<Parsed<Response>>> ParseResponse(std::string_view in,
                                                      const MessageLimits& limits, size_t* need) {
  return ParseMessage<Response>(in, limits, need, [](std::string_view line, Response& r) -> Status {
    if (line.empty()) return Error("empty response on RTSP request");
    auto parts = SplitLine(line);
    if (parts.size() < 3) return Error("malformed response: " + std::string(line));
    r.Proto = std::string(parts[0]);
    r.Status = std::string(parts[1]) + " " + std::string(parts[2]);
    auto code = ParseInt(parts[1]);
    if (!code || *code < INT32_MIN || *code > INT32_MAX) {
      return Error("strconv.Atoi: parsing \"" + std::string(parts[1]) + "\": invalid syntax");
    }
    r.StatusCode = static_cast<int>(*code);
    return {};
  });
}

}  // namespace vidaro::tcp

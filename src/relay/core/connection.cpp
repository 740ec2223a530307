// The connection record producers and consumers share, and the fed producer's start.

#include "relay/core/connection.h"

#include <exception>
#include <thread>

#include "relay/core/http.h"
#include "relay/core/id.h"
#include "relay/core/read_buffer.h"

namespace vidaro::core {

// Runs producers and holds the state that a producer or consumer shares with the rest of the
// relay. A fed producer first asks Ready, then feeds the bytes that detection read ahead, then the
// live input, so its parser sees the stream in order whether a thread or a feeder drives it.
// Connection guards its text fields and track lists with conn_mu_ and hands out copies, so callers
// never hold a reference into guarded data. Stop closes the tracks before the transport beneath
// them.
std::string ModeString(uint8_t mode) {
  switch (mode) {
    case 1: return "active producer";
    case 2: return "passive consumer";
    case 3: return "passive producer";
    case 4: return "active consumer";
    default: return "unknown";
  }
}

void Producer::StartAsync(std::function<void(Status)> done) {
  // The thread captures a bare this and nobody joins it, so the producer has to outlive the call
  // to done.
  std::thread([this, done = std::move(done)] {
    Status s;
    // An exception that left a thread function would end the process, so each one becomes a
    // Status. done is called after the try block and must not throw itself.
    try {
      s = Start();
    } catch (const std::exception& e) {
      s = Error(std::string("producer failed: ") + e.what());
    } catch (...) {
      s = Error("producer failed");
    }
    done(std::move(s));
  }).detach();  // the one thread of a source that blocks; it ends with the source
}

Status FedProducer::Start() {
  if (Status s = Ready(); !s) return s;
  // These bytes were already taken from the input, so they have to reach the parser before the
  // first Read. Otherwise the stream would start with a gap.
  if (std::vector<uint8_t> ahead = TakeReadAhead(); !ahead.empty()) {
    if (Status s = Feed(ahead); !s) return s;
  }
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    IoResult r = input_->Read(buf);
    // Bytes are fed before the status is looked at, so data that arrives together with an error
    // still reaches the tracks.
    if (r.n > 0) {
      if (Status s = Feed({buf.data(), r.n}); !s) return s;
    }
    if (!r.status) return r.status;
    // A good status with zero bytes means the input has ended. Without this exit the loop would
    // spin.
    if (r.n == 0) return Eof();
  }
}

void FedProducer::StartAsync(std::function<void(Status)> done) {
  if (!feeder_) return Producer::StartAsync(std::move(done));
  // On this path Ready runs on the caller's thread, and a refusal calls done before StartAsync
  // returns. The caller must not hold a lock that done needs.
  if (Status s = Ready(); !s) return done(std::move(s));
  feeder_->Run(TakeReadAhead(), [this](Bytes b) { return Feed(b); }, std::move(done));
}

std::vector<uint8_t> FedProducer::TakeReadAhead() {
  // A producer without an input of its own has nothing read ahead and starts with an empty list.
  return input_ ? input_->TakeBuffered() : std::vector<uint8_t>();
}

Connection::Connection() : ID(NewID()) {}

Medias Connection::GetMedias() {
  std::lock_guard lock(conn_mu_);
  return medias;
}

// The lists are copied so that every Close runs without conn_mu_; one that called back into a
// locking method here would deadlock on the non-recursive mutex. The returned status is the
// transport's alone. The lists keep their entries, so a second Stop calls Close on them again.
Status Connection::Stop() {
  std::vector<std::shared_ptr<Receiver>> receivers;
  std::vector<std::shared_ptr<Sender>> senders;
  std::shared_ptr<Closer> transport;
  {
    std::lock_guard lock(conn_mu_);
    receivers = receivers_;
    senders = senders_;
    transport = Transport;
  }
  for (const auto& r : receivers) r->Close();
  for (const auto& s : senders) s->Close();
  if (transport) return transport->Close();
  return {};
}

std::string Connection::GetSource() {
  std::lock_guard lock(conn_mu_);
  return Source;
}

void Connection::SetProtocol(std::string s) {
  std::lock_guard lock(conn_mu_);
  Protocol = std::move(s);
}

void Connection::SetRemoteAddr(std::string s) {
  std::lock_guard lock(conn_mu_);
  // The first address is stored and later ones are appended: with "a" held, a call with "b" leaves
  // "a forwarded b".
  if (RemoteAddr.empty()) {
    RemoteAddr = std::move(s);
  } else {
    RemoteAddr += " forwarded " + s;
  }
}

void Connection::SetSource(std::string s) {
  std::lock_guard lock(conn_mu_);
  Source = std::move(s);
}

void Connection::SetURL(std::string s) {
  std::lock_guard lock(conn_mu_);
  URL = std::move(s);
}

void Connection::WithRequest(const Request& r) {
  std::lock_guard lock(conn_mu_);
  Protocol = r.header.Get("Upgrade") == "websocket" ? "ws" : "http";
  // Assigned rather than appended, unlike SetRemoteAddr, so a request replaces whatever address
  // was recorded before.
  RemoteAddr = r.remote_addr;
  if (r.header.Has("X-Forwarded-For")) RemoteAddr += " forwarded " + r.header.Get("X-Forwarded-For");
  UserAgent = r.header.Get("User-Agent");
}

Result<std::shared_ptr<Receiver>> Connection::GetTrack(const MediaPtr& media,
                                                       const CodecPtr& codec) {
  std::lock_guard lock(conn_mu_);
  for (const auto& r : receivers_) {
    // Compares pointers, not contents: two records with equal fields get two receivers. Search and
    // insertion share one lock, so concurrent calls for the same record end with the same
    // receiver.
    if (r->codec() == codec) return r;
  }
  auto r = NewReceiver(media, codec);
  receivers_.push_back(r);
  return r;
}

void Connection::AddSender(std::shared_ptr<Sender> s) {
  std::lock_guard lock(conn_mu_);
  senders_.push_back(std::move(s));
}

std::vector<std::shared_ptr<Receiver>> Connection::GetReceivers() const {
  std::lock_guard lock(conn_mu_);
  return receivers_;
}

std::vector<std::shared_ptr<Sender>> Connection::GetSenders() const {
  std::lock_guard lock(conn_mu_);
  return senders_;
}

std::vector<CodecPtr> Connection::Codecs() const {
  std::lock_guard lock(conn_mu_);
  std::vector<CodecPtr> out;
  // One entry per sender in the order they were added, so a codec record used by two senders
  // appears twice.
  for (const auto& s : senders_) out.push_back(s->codec());
  return out;
}

// Empty texts, empty lists and zero counts are left out of the object. The tracks' own ToJSON runs
// under conn_mu_, so it must not call a locking method of this connection.
nlohmann::ordered_json Connection::ToJSON() const {
  std::lock_guard lock(conn_mu_);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  if (ID != 0) j["id"] = ID;
  text("format_name", FormatName);
  text("protocol", Protocol);
  text("remote_addr", RemoteAddr);
  text("source", Source);
  text("url", URL);
  text("sdp", SDP);
  text("user_agent", UserAgent);
  if (!medias.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& m : medias) a.push_back(m->String());
    j["medias"] = a;
  }
  if (!receivers_.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& r : receivers_) a.push_back(r->ToJSON());
    j["receivers"] = a;
  }
  if (!senders_.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& s : senders_) a.push_back(s->ToJSON());
    j["senders"] = a;
  }
  // The counters are atomics outside the lock's care, so the two totals may stem from slightly
  // different moments.
  if (auto v = Recv.load(); v != 0) j["bytes_recv"] = v;
  if (auto v = Send.load(); v != 0) j["bytes_send"] = v;
  return j;
}

}  // namespace vidaro::core

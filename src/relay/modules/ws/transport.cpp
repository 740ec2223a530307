// One WebSocket client of "api/ws": its writes, context and close callbacks.
#include "relay/modules/ws/ws.h"

#include "relay/core/json_parse.h"
#include "relay/core/json_text.h"

namespace vidaro::ws {

// Turns received text into a Message and sends messages, binary frames and streaming outputs
// through callbacks installed by the connection. Two locks split the Transport's state:
// `write_mu_` orders what reaches the writer, `mu_` guards the context and the close and change
// callbacks. A missing or null "type" still parses, leaving the type as it was, while {"type":5}
// is refused.
Parsed ParseMessage(std::string_view data, Message& msg) {
  if (core::JsonTooDeep(data)) return Parsed::kTooDeep;
  auto j = core::ParseJson(data);
  if (!j.ok() || !j->is_object()) return Parsed::kNotMessage;
  if (auto it = j->find("type"); it != j->end()) {
    if (it->is_string()) {
      msg.type = it->get<std::string>();
    } else if (!it->is_null()) {
      return Parsed::kNotMessage;
    }
  }
  if (auto it = j->find("value"); it != j->end()) msg.value = std::move(*it);
  return Parsed::kMessage;
}

std::string Message::String() const {
  return value.is_string() ? value.get<std::string>() : std::string();
}

nlohmann::json Message::ToJSON() const {
  nlohmann::json out = {{"type", type}};
  // Null and "" are left out of the JSON; 0, false and {} are kept.
  bool empty =
      value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
  if (!empty) out["value"] = value;
  return out;
}

Status Transport::Send(bool binary, std::string_view payload) {
  // Held through the call, so frames from several threads go out one by one; `write_` must not
  // call back into Write or Attach.
  std::lock_guard lock(write_mu_);
  if (!write_) return Error("ws: no writer");
  return write_(binary, payload);
}

void Transport::Write(const Message& msg) { Write(msg.ToJSON()); }

void Transport::Write(const nlohmann::json& value) {
  (void)Send(false, core::JsonText(value));
}

core::IoResult Transport::BinaryWriter::Write(core::Bytes src) {
  Status s = t_->Send(true, {reinterpret_cast<const char*>(src.data()), src.size()});
  if (!s.ok()) return {0, s};
  return {src.size(), {}};
}

void Transport::Attach(std::shared_ptr<core::Output> out) {
  std::lock_guard lock(write_mu_);
  if (attach_) attach_(std::move(out));
}

void Transport::OnAttach(std::function<void(std::shared_ptr<core::Output>)> f) {
  std::lock_guard lock(write_mu_);
  attach_ = std::move(f);
}

void Transport::OnClose(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(f));
      return;
    }
  }
  // Already closed: run outside the lock, so `f` may use the transport.
  f();
}

void Transport::OnChange(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(f);
}

void Transport::OnWrite(WriteFunc f) {
  std::function<void()> change;
  {
    std::lock_guard lock(mu_);
    change = on_change_;
  }
  // Called with neither lock held and while the old writer is still in place.
  if (change) change();
  std::lock_guard lock(write_mu_);
  write_ = std::move(f);
}

void Transport::WithContext(const std::function<void(std::map<std::string, std::any>&)>& f) {
  std::lock_guard lock(mu_);
  f(context_);
}

void Transport::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // These run under `mu_`, so an OnClose from another thread waits, then finds `closed_` set and
  // runs its callback itself.
  for (auto& f : on_close_) f();
  on_close_.clear();
  closed_ = true;
}

}  // namespace vidaro::ws

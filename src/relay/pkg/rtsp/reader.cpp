// The RTSP read loop's input: requests, responses and interleaved frames cut from bytes, resync.
#include "relay/pkg/rtsp/reader.h"

#include <string_view>
#include <type_traits>

#include "relay/core/bytes.h"

namespace vidaro::rtsp {

namespace {

// First four bytes of the requests the read loop knows.
constexpr std::string_view kRequestStarts[] = {"ANNO", "DESC", "GET_", "OPTI", "PAUS",
                                               "PLAY", "RECO", "SETU", "SET_", "TEAR"};

bool IsRequestStart(std::string_view four) {
  for (auto s : kRequestStarts) {
    if (four == s) return true;
  }
  return false;
}

template <class T>
Result<std::optional<ItemView>> Message(Result<std::optional<tcp::Parsed<T>>> parsed,
                                        size_t& pos) {
  if (!parsed) return parsed.error();
  if (!*parsed) return std::optional<ItemView>();
  pos += (*parsed)->consumed;
  return std::optional<ItemView>(std::move((*parsed)->message));
}

}  // namespace

InterleavedReader::InterleavedReader(tcp::MessageLimits limits) : limits_(limits) {
  channel_limits_.fill(0xFFFF);
}

void InterleavedReader::SetChannelLimit(uint8_t channel, uint16_t max_length) {
  channel_limits_[channel] = max_length;
}

void InterleavedReader::Push(core::Bytes chunk) {
  // Drop what was handed out before growing, so the buffer holds about one item at a time.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 64 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
}

Result<std::optional<ItemView>> InterleavedReader::StartFrame(uint8_t channel, uint16_t length) {
  if (length > channel_limits_[channel]) {
    return Error("RTSP frame too long: channel " + std::to_string(channel) + ", " +
                 std::to_string(length) + " bytes");
  }
  channel_ = channel;
  length_ = length;
  phase_ = Phase::kPayload;
  return Step();
}

bool InterleavedReader::MayComplete(size_t have) {
  if (wait_size_ > 0) return have >= wait_size_;
  if (have > limits_.max_header_block) return true;  // read again: it fails on the limit
  // Only the new bytes are searched (with two before them, for a marker cut in two): first for
  // the end of the first line, which is checked at once, then for the blank line.
  const size_t from = pos_ + (wait_scan_ >= 2 ? wait_scan_ - 2 : 0);
  bool found = parsed_once_ ? buf_.find("\n\n", from) != std::string::npos ||
                                  buf_.find("\n\r\n", from) != std::string::npos
                            : buf_.find('\n', from) != std::string::npos;
  if (!found) wait_scan_ = have;
  return found;
}

Result<std::optional<Item>> InterleavedReader::Next() {
  auto r = NextView();
  if (!r) return r.error();
  if (!*r) return std::optional<Item>();
  return std::visit(
      [](auto& v) -> std::optional<Item> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, FrameView>) {
          return Item(Frame{v.channel, {v.payload.begin(), v.payload.end()}});
        } else {
          return Item(std::move(v));
        }
      },
      **r);
}

Result<std::optional<ItemView>> InterleavedReader::NextView() {
  auto r = Step();
  if (r && *r) blank_ = false;
  return r;
}

namespace {

// A request whose address does not parse (a bad percent escape, say) is still a whole request:
// read past with its target taken as "/", it comes out as a BadRequest to be answered 400 with
// its CSeq, and what follows it on the connection is read as usual. Nothing when the request
// line itself is wrong (the connection ends on the original error).
std::optional<Result<std::optional<ItemView>>> ReadBadTarget(std::string_view rest,
                                                             const tcp::MessageLimits& limits,
                                                             size_t& pos, size_t& need) {
  const size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  const size_t from = rest.find(' ');
  const size_t to = from < eol ? rest.find(' ', from + 1) : std::string_view::npos;
  if (to == std::string_view::npos || to >= eol) return std::nullopt;
  const std::string_view target = rest.substr(from + 1, to - from - 1);
  if (tcp::ParseUrl(target)) return std::nullopt;
  // What follows the target, as far as one message may reach.
  const std::string_view tail = rest.substr(to, limits.max_header_block + limits.max_body);
  std::string fixed;
  fixed.reserve(from + 2 + tail.size());
  fixed.append(rest.substr(0, from + 1)).append("/").append(tail);
  // Sizes in `fixed` are those of the original less the target's, plus the "/".
  auto parsed = tcp::ParseRequest(fixed, limits, &need);
  if (!parsed) return Result<std::optional<ItemView>>(parsed.error());
  if (need > 0) need = need + target.size() - 1;
  if (!*parsed) return Result<std::optional<ItemView>>(std::optional<ItemView>());
  pos += (*parsed)->consumed + target.size() - 1;
  return Result<std::optional<ItemView>>(
      std::optional<ItemView>(BadRequest{std::move((*parsed)->message)}));
}

}  // namespace

Result<std::optional<ItemView>> InterleavedReader::Step() {
  for (;;) {
    if (phase_ == Phase::kMessage) {
      // Blank lines before a message are no input of their own.
      while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) {
        pos_++;
        blank_ = true;
      }
    }
    const size_t have = buf_.size() - pos_;
    switch (phase_) {
      case Phase::kMessage: {
        if (have < 4) return std::optional<ItemView>();
        if (buf_[pos_] == '$') {
          const auto channel = static_cast<uint8_t>(buf_[pos_ + 1]);
          const uint16_t length = core::Get16(buf_.data() + pos_ + 2);
          pos_ += 4;
          return StartFrame(channel, length);
        }
        std::string_view rest = std::string_view(buf_).substr(pos_);
        std::string_view four = rest.substr(0, 4);
        const bool response = four == "RTSP";
        if (response || IsRequestStart(four)) {
          if (!MayComplete(have)) return std::optional<ItemView>();
          size_t need = 0;
          auto item = response ? Message(tcp::ParseResponse(rest, limits_, &need), pos_)
                               : Message(tcp::ParseRequest(rest, limits_, &need), pos_);
          if (!item && !response) {
            if (auto bad = ReadBadTarget(rest, limits_, pos_, need)) item = std::move(*bad);
          }
          if (item && !*item) {
            wait_size_ = need;
            wait_scan_ = have;
            parsed_once_ = true;
          } else {
            wait_size_ = wait_scan_ = 0;
            parsed_once_ = false;
          }
          return item;
        }
        phase_ = Phase::kSeek;
        rejected_ = 0;
        return std::optional<ItemView>(WrongInput{});
      }
      case Phase::kSeek: {
        size_t dollar = buf_.find('$', pos_);
        if (dollar == std::string::npos) {
          pos_ = buf_.size();
          return std::optional<ItemView>();
        }
        pos_ = dollar + 1;
        phase_ = Phase::kChannel;
        break;
      }
      case Phase::kChannel: {
        if (have < 1) return std::optional<ItemView>();
        channel_ = static_cast<uint8_t>(buf_[pos_++]);
        if (channel_ >= kResyncMaxChannel) {
          rejected_++;
          phase_ = Phase::kSeek;
        } else {
          phase_ = Phase::kLength;
        }
        break;
      }
      case Phase::kLength: {
        if (have < 2) return std::optional<ItemView>();
        const uint16_t length = core::Get16(buf_.data() + pos_);
        pos_ += 2;
        if (length <= kResyncMaxLength) return StartFrame(channel_, length);
        if (rejected_ >= kResyncMaxRejected) return Error("RTSP wrong input");
        rejected_++;
        phase_ = Phase::kSeek;
        break;
      }
      case Phase::kPayload: {
        if (have < length_) return std::optional<ItemView>();
        const FrameView f{channel_, core::AsBytes(std::string_view(buf_).substr(pos_, length_))};
        pos_ += length_;
        phase_ = Phase::kMessage;
        return std::optional<ItemView>(f);
      }
    }
  }
}

}  // namespace vidaro::rtsp

#ifndef TILTARA_DEVICE_LINK_H_
#define TILTARA_DEVICE_LINK_H_

// Private to the device module: the receive loop and writer shared by the three links.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/log.h"
#include "device/console.h"
#include "device/pipeline.h"
#include "shell/context.h"

namespace tiltara::device::detail {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr size_t kReadBufferSize = 2048;
inline constexpr std::chrono::milliseconds kReadPause{10};
// A write that cannot drain (a stalled peer) must not hold the device lock for ever.
inline constexpr std::chrono::milliseconds kWriteTimeout{10000};

// "host:port", IPv6 in brackets.
template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// One link: the connection `Conn` (serial port, TCP or connected UDP socket) on an io_context
// that only the receive thread runs. Every operation on the connection happens on that thread,
// so reads, writes and the close never race.
template <class Conn>
class Link final : public IPipeline {
  static constexpr bool kDatagram = std::is_same_v<Conn, asio::ip::udp::socket>;

 public:
  // `io` must be the context `conn` was made on.
  Link(const char* type_name, shell::Context* ctx, std::unique_ptr<asio::io_context> io, Conn conn)
      : type_name_(type_name),
        ctx_(ctx),
        io_(std::move(io)),
        conn_(std::move(conn)),
        pause_(*io_),
        write_timer_(*io_) {}

  ~Link() override { DeInit(); }

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Start() {
    StartRead();
    thread_ = std::thread([this] {
      try {
        io_->run();
      } catch (const std::exception& e) {
        app::Log(std::string("[QuvoCamera] 接收线程异常退出: ") + e.what());
      }
    });
  }

  void AddDataListner(OnDataCallBack) override {}
  PipelineType GetPipeType() const override { return PipelineType{0}; }
  std::string_view TypeName() const override { return type_name_; }

  void DeInit() override {
    std::lock_guard lock(deinit_mu_);
    if (closing_.exchange(true)) return;
    asio::post(*io_, [this] { CloseOnLoop(); });
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // only if a listener closes its own link; the loop ends by itself
        return;
      }
      thread_.join();
    }
    CloseOnLoop();  // the loop may have ended early; nothing else touches the connection now
  }

  Status Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(write_mu_);  // one write in flight at a time
    if (closing_) return Error("管道已关闭");
    auto data = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    asio::post(*io_, [this, data, done] { StartWrite(data, done); });
    // The loop sets the result within kWriteTimeout; the margin covers a loop that has ended.
    if (result.wait_for(kWriteTimeout + std::chrono::seconds(2)) != std::future_status::ready) {
      return Error("写入超时");
    }
    error_code ec;
    try {
      ec = result.get();
    } catch (const std::future_error&) {
      return Error("管道已关闭");
    }
    if (ec) return Error(ec.message());
    PrintOut("发送字节数: " + std::to_string(data->size()) + " " + HexLower(*data) + "\n");
    return {};
  }

 private:
  void CloseOnLoop() {
    error_code ec;
    conn_.close(ec);
    pause_.cancel();
    write_timer_.cancel();
  }

  void StartRead() {
    auto on_read = [this](const error_code&, size_t n) {
      // After DeInit nothing is emitted, even a read that completed just before the close.
      if (closing_) return;
      if (n > 0 && ctx_ != nullptr) {
        try {
          ctx_->EmitEvent("DataTransmission",
                          nlohmann::json::array({HexLower({buffer_.data(), n})}));
        } catch (const std::exception& e) {
          app::Log(std::string("[QuvoCamera] 事件发送失败: ") + e.what());
        }
      }
      // Any other error (end of stream, a refused datagram, a cancelled write's side effect)
      // is retried after the same pause.
      pause_.expires_after(kReadPause);
      pause_.async_wait([this](const error_code&) {
        if (!closing_) StartRead();
      });
    };
    if constexpr (kDatagram) {
      conn_.async_receive(asio::buffer(buffer_), on_read);
    } else {
      conn_.async_read_some(asio::buffer(buffer_), on_read);
    }
  }

  void StartWrite(std::shared_ptr<std::vector<uint8_t>> data,
                  std::shared_ptr<std::promise<error_code>> done) {
    if (closing_) {
      done->set_value(asio::error::operation_aborted);
      return;
    }
    auto finished = std::make_shared<bool>(false);
    write_timer_.expires_after(kWriteTimeout);
    write_timer_.async_wait([this, finished](const error_code& ec) {
      if (ec || *finished) return;
      // Cancels the pending read too; the read handler just reads again after its pause.
      error_code ignored;
      conn_.cancel(ignored);
    });
    auto on_written = [this, data, done, finished](const error_code& ec, size_t) {
      *finished = true;
      write_timer_.cancel();
      done->set_value(ec == asio::error::operation_aborted && !closing_ ? asio::error::timed_out
                                                                        : ec);
    };
    if constexpr (kDatagram) {
      conn_.async_send(asio::buffer(*data), on_written);
    } else {
      asio::async_write(conn_, asio::buffer(*data), on_written);
    }
  }

  const char* type_name_;
  shell::Context* ctx_;
  std::unique_ptr<asio::io_context> io_;
  Conn conn_;
  asio::steady_timer pause_;
  asio::steady_timer write_timer_;
  std::array<uint8_t, kReadBufferSize> buffer_{};
  std::atomic<bool> closing_{false};
  std::mutex deinit_mu_;
  std::mutex write_mu_;
  std::thread thread_;
};

}  // namespace tiltara::device::detail

#endif  // TILTARA_DEVICE_LINK_H_

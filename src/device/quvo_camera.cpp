// The device object: opening and closing links, sending frames, the camera model.

#include <libserialport.h>

#include <string>
#include <utility>

#include "app/log.h"
#include "device/camera.h"
#include "device/console.h"
#include "device/device.h"
#include "device/frame_bytes.h"
#include "device/pipeline.h"

namespace tiltara::device {

// The text-log lines and error prefix of one kind of link.
struct QuvoCamera::LinkTexts {
  // The fields stand in the order OpenLink uses them, and the three Init methods fill them by
  // position, so a reordering here must be repeated there. This line is logged before the old link
  // is closed.
  std::string start;
  // Only the pointer is kept, so it must point to a literal. Texts that carry a host or port are
  // std::string instead.
  const char* cleanup;
  const char* creating;
  std::string failure;  // the cause's text is appended
  const char* error_prefix;
  const char* created;
  const char* set;
  std::string done;
};

QuvoCamera::QuvoCamera(std::chrono::milliseconds connect_timeout)
    : connect_timeout_(connect_timeout) {}

// DeInit joins the receive thread. Dropping pipeline_ alone might not, because the camera model
// can hold a second reference to the same link.
QuvoCamera::~QuvoCamera() {
  std::lock_guard lock(mu_);
  if (pipeline_) pipeline_->DeInit();
}

// Links opened later pick up the new pointer; a link already open keeps the one it was made with.
// The context is not owned here.
void QuvoCamera::Startup(shell::Context* ctx) { ctx_ = ctx; }

// The new model replaces the old one but is not handed a link that is already open, since only
// OpenLink calls SetPipeline. WriteBytes goes through pipeline_ and so does not depend on the
// model.
void QuvoCamera::InitCameraType(int type) {
  if (type != 0 && type != 1) return;
  std::lock_guard lock(mu_);
  cam_ = std::make_shared<V820SCamera>();
}

bool QuvoCamera::HasPipeline() const {
  std::lock_guard lock(mu_);
  return pipeline_ != nullptr;
}

bool QuvoCamera::HasCamera() const {
  std::lock_guard lock(mu_);
  return cam_ != nullptr;
}

// The caller must hold mu_. A null cleanup_line drops just the first log line, and having no link
// is a normal case that is merely logged.
void QuvoCamera::DeInitLocked(const char* cleanup_line) {
  if (cleanup_line != nullptr) app::Log(cleanup_line);
  app::Log("[QuvoCamera] 开始反初始化管道资源");
  if (pipeline_) {
    app::Log(std::string("[QuvoCamera] 检测到现有管道，开始清理: ") +
             std::string(pipeline_->TypeName()));
    // Closed explicitly before the reference is dropped: cam_ may share the link, and then reset()
    // would not run its destructor. The model's copy stays closed, and a Write on it returns an
    // error.
    pipeline_->DeInit();
    app::Log("[QuvoCamera] 管道反初始化成功，正在清空管道引用");
    pipeline_.reset();
    app::Log("[QuvoCamera] 管道引用已清空");
  } else {
    app::Log("[QuvoCamera] 当前无管道实例，无需清理");
  }
  app::Log("[QuvoCamera] 管道反初始化完成");
}

Result<bool> QuvoCamera::DeInitPipeline() {
  // Taken before mu_, as in OpenLink; the opposite order could deadlock. It also makes a close
  // wait for an open in progress and then close the link that open produced.
  std::lock_guard open_lock(open_mu_);
  std::lock_guard lock(mu_);
  DeInitLocked(nullptr);
  return true;
}

// Closes the current link, runs `make` without mu_, then stores the new link and hands it to the
// camera model, if there is one.
Result<bool> QuvoCamera::OpenLink(const LinkTexts& texts,
                                  const std::function<Result<std::shared_ptr<IPipeline>>()>& make) {
  // Held to the end, so two opens cannot interleave and leave one new link overwriting the other.
  std::lock_guard open_lock(open_mu_);
  app::Log(texts.start);
  {
    std::lock_guard lock(mu_);
    DeInitLocked(texts.cleanup);
  }
  app::Log(texts.creating);
  // Without the device lock: a connect may take seconds, and writes meanwhile fail at once.
  auto link = make();
  // pipeline_ was already emptied above, so a failure has nothing to undo.
  if (!link) {
    app::Log(texts.failure + link.error().text());
    return Error::Wrap(texts.error_prefix, link.error());
  }
  app::Log(texts.created);
  std::lock_guard lock(mu_);
  pipeline_ = std::move(link.value());
  if (cam_) cam_->SetPipeline(pipeline_);
  app::Log(texts.set);
  app::Log(texts.done);
  return true;
}

Result<bool> QuvoCamera::InitUartPipeline(const std::string& port, int baud) {
  const std::string b = std::to_string(baud);
  const LinkTexts texts{
      "[QuvoCamera] 开始初始化UART管道，串口: " + port + ", 波特率: " + b,
      "[QuvoCamera] 执行管道反初始化",
      "[QuvoCamera] 创建新的UART管道实例",
      "[QuvoCamera] 创建UART管道失败: ",
      "创建UART管道失败",
      "[QuvoCamera] UART管道创建成功，正在设置到相机实例",
      "[QuvoCamera] UART管道设置完成",
      "[QuvoCamera] UART管道初始化成功完成",
  };
  // Capturing by reference works because OpenLink calls the lambda before it returns. ctx_ is
  // therefore read after the old link has closed.
  return OpenLink(texts, [&] { return NewUartPipeline(ctx_, port, baud); });
}

Result<bool> QuvoCamera::InitUDPPipeline(const std::string& host, int remote_port, int local_port) {
  const std::string r = std::to_string(remote_port);
  const std::string l = std::to_string(local_port);
  const LinkTexts texts{
      "[QuvoCamera] 开始初始化UDP管道，目标IP: " + host + ", 远程端口: " + r + ", 本地端口: " + l,
      "[QuvoCamera] 执行管道反初始化，清理现有连接",
      "[QuvoCamera] 创建新的UDP管道实例",
      "[QuvoCamera] 创建UDP管道失败 - IP: " + host + ", 远程端口: " + r + ", 本地端口: " + l +
          ", 错误: ",
      "创建UDP管道失败",
      "[QuvoCamera] UDP管道创建成功，正在设置到相机实例",
      "[QuvoCamera] UDP管道设置完成",
      "[QuvoCamera] UDP管道初始化成功完成 - 目标: " + host + ":" + r + ", 本地端口: " + l,
  };
  return OpenLink(texts, [&] { return NewUDPPipeline(ctx_, host, remote_port, local_port); });
}

Result<bool> QuvoCamera::InitTCPPipeline(const std::string& host, int port) {
  const std::string server = host + ":" + std::to_string(port);
  const LinkTexts texts{
      "[QuvoCamera] 开始初始化TCP管道，服务器地址: " + server,
      "[QuvoCamera] 执行管道反初始化，清理现有连接",
      "[QuvoCamera] 创建新的TCP管道实例",
      "[QuvoCamera] 创建TCP管道失败 - 服务器: " + server + ", 错误: ",
      "创建TCP管道失败",
      "[QuvoCamera] TCP管道创建成功，正在设置到相机实例",
      "[QuvoCamera] TCP管道设置完成",
      "[QuvoCamera] TCP管道初始化成功完成 - 服务器: " + server,
  };
  // The constructor's timeout is used for TCP alone; the other two links take none.
  return OpenLink(texts, [&] { return NewTCPPipeline(ctx_, host, port, connect_timeout_); });
}

// Converts the whole list before anything is sent, so one unsupported value means no byte goes
// out. For example, [170, "A", 260] becomes the bytes AA 41 04.
Result<bool> QuvoCamera::WriteBytes(const nlohmann::json& data) {
  if (!data.is_array()) {
    PrintOut("false\n");
    return Error("数据格式异常");
  }
  auto bytes = FrameBytes(data);
  if (!bytes) {
    PrintOut(bytes.error().text() + "\n");
    return Error("数据格式异常: " + bytes.error().text());
  }
  PrintOut("十六进制: " + HexLower(*bytes) + "\n");
  std::lock_guard lock(mu_);
  if (!pipeline_) return Error("未建立通信");
  // mu_ stays held during the write, so the link cannot be closed or replaced under it. Other
  // calls that need mu_ wait until the write ends or times out.
  if (Status s = pipeline_->Write(*bytes); !s) {
    app::Log("[QuvoCamera] 写入数据失败: " + s.error().text());
    return Error::Wrap("写入数据失败", s.error());
  }
  return true;
}

// Joins the port names with commas. Finding no ports is a success with an empty string, not an
// error.
Result<std::string> QuvoCamera::GetAvailablePorts() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    // The library owns the message, so it is copied into `text` before being freed.
    char* msg = sp_last_error_message();
    std::string text = msg ? msg : "unknown error";
    sp_free_error_message(msg);
    return Error::Wrap("获取串口列表失败", Error(text));
  }
  std::string names;
  for (size_t i = 0; ports[i] != nullptr; ++i) {
    if (!names.empty()) names += ",";
    // The name belongs to the port entry and must be copied before the list is freed below.
    names += sp_get_port_name(ports[i]);
  }
  sp_free_port_list(ports);
  return names;
}

std::shared_ptr<QuvoCamera> NewQuvoCamera() { return std::make_shared<QuvoCamera>(); }

}  // namespace tiltara::device

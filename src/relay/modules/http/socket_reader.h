#ifndef VIDARO_MODULES_HTTP_SOCKET_READER_H_
#define VIDARO_MODULES_HTTP_SOCKET_READER_H_

#include <memory>
#include <string>

#include "relay/core/io.h"

namespace vidaro::http {

// A connected TCP socket read by a producer's own thread (never an I/O thread): each Read
// waits for the relay's I/O pool to bring bytes. Close ends a read that waits.
class SocketReader : public core::Reader, public core::Closer {
 public:
  // Connects within 3 s; the error names the address.
  static Result<std::shared_ptr<SocketReader>> Dial(const std::string& host,
                                                    const std::string& port);
  ~SocketReader() override;
  core::IoResult Read(core::MutableBytes dst) override;
  Status Close() override;

 private:
  struct State;
  explicit SocketReader(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vidaro::http

#endif  // VIDARO_MODULES_HTTP_SOCKET_READER_H_

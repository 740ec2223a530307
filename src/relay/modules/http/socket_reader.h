// A connected TCP socket read by coroutines on the I/O pool or, blocking, by a worker.
#ifndef VIDARO_MODULES_HTTP_SOCKET_READER_H_
#define VIDARO_MODULES_HTTP_SOCKET_READER_H_

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "relay/core/io.h"

namespace vidaro::http {

// A connected TCP socket. ReadSome is for coroutines (the producer's feed on the I/O pool); Read
// is its blocking form for a worker (format detection, never an I/O thread): it waits for the
// relay's I/O pool to bring bytes. Close ends a read that waits.
class SocketReader : public core::Reader, public core::Closer {
 public:
  // Connects within 3 s; the error names the address.
  static Result<std::shared_ptr<SocketReader>> Dial(const std::string& host,
                                                    const std::string& port);
  ~SocketReader() override;
  core::IoResult Read(core::MutableBytes dst) override;
  // At least one byte, 0 at the end of the stream.
  boost::asio::awaitable<Result<size_t>> ReadSome(core::MutableBytes dst);
  Status Close() override;

 struct State;

 private:
  explicit SocketReader(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vidaro::http

#endif  // VIDARO_MODULES_HTTP_SOCKET_READER_H_

/*
 * Tests the buffers that sit between readers and writers, and the waiter that signals completion.
 * The read tests put a SliceReader with a chosen chunk size behind NewReadBuffer and check that
 * recorded bytes are replayed in order and joined to the rest of the source. The write tests run
 * WriteTo on a second thread against a mutex-guarded Sink, since it blocks until the buffer is
 * closed or a write fails. The waiter tests use the same pattern: a short timeout shows that a
 * call is still blocked, a longer one bounds the wait for it to finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "relay/core/read_buffer.h"
#include "relay/core/waiter.h"
#include "relay/core/write_buffer.h"

namespace vidaro::core {
namespace {

using namespace std::chrono_literals;

// Hands out its bytes at most `chunk` at a time, then EOF.
class SliceReader : public Reader {
 public:
  SliceReader(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  IoResult Read(MutableBytes dst) override {
    if (pos_ >= data_.size()) return {0, Eof()};
    size_t n = std::min({dst.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_, pos_ = 0;
};

// Bytes are appended before the status is checked, so data delivered along with an error is kept.
// Any status that is not ok ends the loop, not just EOF.
std::vector<uint8_t> ReadAll(Reader& r, size_t step) {
  std::vector<uint8_t> out, buf(step);
  for (;;) {
    IoResult res = r.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
    if (!res.status.ok()) return out;
  }
}

TEST(ReadBuffer, PeekThenReplayForEveryReadSize) {
  for (size_t chunk : {1, 2, 3, 100}) {
    for (size_t step : {1, 3, 64}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " step " << step);
      auto rb = NewReadBuffer(std::make_shared<SliceReader>(std::vector<uint8_t>{1, 2, 3, 4, 5},
                                                            chunk));
      // Peek has to gather several short source reads: with chunk 3 it needs at least two to get 4
      // bytes. It must not consume them, so ReadAll below starts again at 1 and crosses from the
      // recorded bytes to the source.
      auto head = rb->Peek(4);
      ASSERT_TRUE(head.ok());
      EXPECT_EQ(*head, (std::vector<uint8_t>{1, 2, 3, 4}));
      EXPECT_EQ(ReadAll(*rb, step), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    }
  }
}

TEST(ReadBuffer, WrapsOnlyOnce) {
  auto rb = NewReadBuffer(std::make_shared<SliceReader>(std::vector<uint8_t>{}, 1));
  EXPECT_EQ(NewReadBuffer(rb), rb);
}

TEST(ReadBuffer, RecordingOverflowFails) {
  auto rb = NewReadBuffer(std::make_shared<SliceReader>(std::vector<uint8_t>(20, 7), 100));
  rb->set_buffer_size(10);
  std::vector<uint8_t> buf(8);
  ASSERT_EQ(rb->Read(buf).n, 8u);
  // 8 bytes are already recorded, and 4 more would make 12, over the limit of 10. The read then
  // delivers nothing rather than a part.
  buf.resize(4);
  IoResult r = rb->Read(buf);
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "probe reader overflow");
}

TEST(ReadBuffer, ShortPeekKeepsRecording) {
  auto rb = NewReadBuffer(std::make_shared<SliceReader>(std::vector<uint8_t>{9, 8}, 1));
  EXPECT_FALSE(rb->Peek(4).ok());
  // The recording limit stays at the 4 bytes Peek asked for, although the source had only 2.
  EXPECT_EQ(rb->buffer_size(), 4);
}

TEST(ReadBuffer, ResetReplaysRecordedAndSeekClamps) {
  auto rb = NewReadBuffer(std::make_shared<SliceReader>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6},
                                                        2));
  rb->set_buffer_size(100);
  std::vector<uint8_t> buf(4);
  ASSERT_EQ(rb->Read(buf).n, 2u);
  ASSERT_EQ(rb->Read(buf).n, 2u);  // recorded 1 2 3 4
  EXPECT_EQ(rb->Seek(1, 0), 1);
  // Seeking is bounded by what was recorded, 4 bytes, not by the 6 in the source. The next call
  // counts from the end of the recording: 4 - 1 = 3.
  EXPECT_EQ(rb->Seek(100, 0), 4);
  EXPECT_EQ(rb->Seek(-1, 2), 3);
  // Reset goes back to the first recorded byte wherever Seek left the position. The replay gives 1
  // to 4, and 5 and 6 then come from the source.
  rb->Reset();
  EXPECT_EQ(ReadAll(*rb, 3), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

// The lock is needed because the test thread inspects the data and sets the failure flag while
// WriteTo may be writing from another thread. A failed write stores nothing and is not counted.
class Sink : public Writer {
 public:
  IoResult Write(Bytes src) override {
    std::lock_guard lock(mu);
    if (fail) return {0, Error("broken pipe")};
    data.append(reinterpret_cast<const char*>(src.data()), src.size());
    writes++;
    return {src.size(), {}};
  }
  std::string Data() {
    std::lock_guard lock(mu);
    return data;
  }
  std::mutex mu;
  std::string data;
  int writes = 0;
  bool fail = false;
};

TEST(WriteBuffer, EarlyBytesGoFirstAndWriteToWaitsForClose) {
  WriteBuffer wb;
  wb.Write(AsBytes("ab"));
  wb.Write(AsBytes("cd"));
  Sink sink;
  // The future is declared after the buffer and the sink, so it is destroyed first, and its
  // destructor waits for the task that uses both.
  auto done = std::async(std::launch::async, [&] { return wb.WriteTo(sink); });
  // The collected bytes go out in one write, and WriteTo then holds until the output ends.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sink.Data().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sink.Data(), "abcd");
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  wb.Write(AsBytes("ef"));
  EXPECT_TRUE(wb.Close().ok());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().status.ok());
  EXPECT_EQ(sink.Data(), "abcdef");
  // One write for the joined "ab" and "cd", one for "ef". The counter is read without the lock
  // only because the task has ended.
  EXPECT_EQ(sink.writes, 2);
  // Nothing reaches the destination once WriteTo has returned.
  EXPECT_FALSE(wb.Write(AsBytes("gh")).status.ok());
  EXPECT_EQ(sink.Data(), "abcdef");
}

TEST(WriteBuffer, FirstErrorEndsWriteToAndSticks) {
  WriteBuffer wb;
  Sink sink;
  // Writes are merely collected until WriteTo has taken over, so the loop below repeats until the
  // sink has received something. Only then can a sink failure reach the writer directly.
  auto done = std::async(std::launch::async, [&] { return wb.WriteTo(sink); });
  while (wb.Write(AsBytes("x")).status.ok() && sink.Data().empty()) std::this_thread::yield();
  {
    std::lock_guard lock(sink.mu);
    sink.fail = true;
  }
  // The sink's error comes back to the caller of Write and also becomes the result of WriteTo.
  EXPECT_FALSE(wb.Write(AsBytes("y")).status.ok());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "broken pipe");
  EXPECT_EQ(wb.Write(AsBytes("z")).status.error().text(), "broken pipe");
}

TEST(WriteBuffer, WriteToAfterCloseReturnsAtOnce) {
  WriteBuffer wb;
  wb.Write(AsBytes("kept"));
  EXPECT_TRUE(wb.Close().ok());
  Sink sink;
  // Closing does not drop collected bytes: a later WriteTo still delivers them, then returns
  // without waiting.
  auto done = std::async(std::launch::async, [&] { return wb.WriteTo(sink); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sink.Data(), "kept");
}

TEST(OnceBuffer, KeepsOnlyTheFirstChunk) {
  OnceBuffer ob;
  IoResult r = ob.Write(AsBytes("first"));
  // The chunk is kept although the result says 0 bytes and EOF, so a copy loop that stops on a
  // status that is not ok ends after one chunk.
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(IsEof(r.status));
  ob.Write(AsBytes("second"));
  EXPECT_EQ(ob.Len(), 5u);
  Sink sink;
  EXPECT_EQ(ob.WriteTo(sink).n, 5u);
  EXPECT_EQ(sink.Data(), "first");
}

TEST(Waiter, DoneOnFreshWaiterKeepsTheFirstError) {
  Waiter w;
  w.Done(Error("first"));
  w.Done(Error("second"));
  Status s = w.Wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "first");
  // Once the waiter is done there is no channel to hand out, so callers must ask for it before
  // Done.
  EXPECT_FALSE(w.WaitChan().has_value());
}

TEST(Waiter, WaitBlocksUntilDone) {
  Waiter w;
  auto chan = w.WaitChan();
  ASSERT_TRUE(chan.has_value());
  auto waiting = std::async(std::launch::async, [&] { return w.Wait(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  w.Done(Error("peer left"));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().text(), "peer left");
  ASSERT_EQ(chan->wait_for(5s), std::future_status::ready);
  EXPECT_EQ(chan->get().error().text(), "peer left");
}

TEST(Waiter, CountsAddedTasks) {
  // The count starts at 2, and Run accounts for its own task on top of that. The first Done leaves
  // 1, so Wait still blocks, and the second brings it to 0.
  Waiter w;
  w.Add(2);
  std::atomic<int> ran{0};
  w.Run([&] { ran++; });
  w.Done();
  auto waiting = std::async(std::launch::async, [&] { return w.Wait(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  w.Done();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vidaro::core

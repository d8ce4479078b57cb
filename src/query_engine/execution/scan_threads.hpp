#pragma once
// A fixed set of threads that Arrow's readers run a session's scan tasks on: Parquet decoding, and
// the reads of files through an IOContext over it. All of them start when the set is made, so a
// thread that cannot be started fails the Session that asked for it. Arrow's own pools start their
// threads as tasks arrive, and one that fails to start leaves the pool waiting for it at exit; they
// are the process's, shared with any other user of Arrow, too.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arrow/io/interfaces.h>
#include <arrow/util/thread_pool.h>

namespace quorvel::query_engine {

class ScanThreads final : public arrow::internal::Executor {
 public:
  // `name`: what the threads are called (at most 15 characters). The error names why a thread
  // could not be started; the ones that had started have ended by then.
  // `pool`: where the buffers of reads through io_context() come from.
  static std::expected<std::shared_ptr<ScanThreads>, std::string> start(std::size_t count, const char* name,
                                                                          arrow::MemoryPool* pool);
  // Runs what is queued, then joins every thread. Never run in a forked child, which has none of them.
  ~ScanThreads() override;

  int GetCapacity() override { return static_cast<int>(threads_.size()); }
  bool OwnsThisThread() override;

  // Reads of files whose IOContext is this one run on these threads.
  const arrow::io::IOContext& io_context() const { return io_context_; }

 protected:
  arrow::Status SpawnReal(arrow::internal::TaskHints hints, arrow::internal::FnOnce<void()> task, arrow::StopToken stop,
                          StopCallback&& stopped) override;

 private:
  explicit ScanThreads(arrow::MemoryPool* pool);
  void run();

  struct Task {
    arrow::internal::FnOnce<void()> work;
    arrow::StopToken stop;
    StopCallback stopped;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  arrow::io::IOContext io_context_;
};

// `file` with its asynchronous reads (those that name no IOContext of their own) on `io`'s executor.
std::shared_ptr<arrow::io::RandomAccessFile> reading_through(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                             const arrow::io::IOContext& io);

}  // namespace quorvel::query_engine

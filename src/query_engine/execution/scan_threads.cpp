/*
 * Runs Arrow tasks on a fixed group of threads fed from one queue. Arrow hands work to SpawnReal,
 * which queues it under the mutex and wakes a thread; each thread loops in run, taking the oldest
 * task and executing it with the mutex released. The destructor sets a flag under that same mutex,
 * and the threads leave once the queue is empty. Files wrapped by reading_through report a chosen
 * IOContext, which is how their asynchronous reads can be steered to these threads.
 */
#include "query_engine/execution/scan_threads.hpp"

#include <pthread.h>

#include <system_error>

#include "support/owning_process.hpp"

namespace quorvel::query_engine {
namespace {

// Set by each thread on entry to run, so OwnsThisThread needs neither a lock nor a search through
// the threads.
thread_local const ScanThreads* t_owner = nullptr;

}  // namespace

ScanThreads::ScanThreads(arrow::MemoryPool* pool) : io_context_(pool, this) {}

// A count of 0 still starts one thread, since otherwise queued tasks would never run. The threads
// capture a raw pointer: a shared one would keep the object alive for ever, and the destructor
// joins them before the object goes away.
std::expected<std::shared_ptr<ScanThreads>, std::string> ScanThreads::start(std::size_t count, const char* name,
                                                                              arrow::MemoryPool* pool) {
  auto threads = support::shared_in_this_process(new ScanThreads(pool));
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
      auto& thread = threads->threads_.emplace_back([self = threads.get()] { self->run(); });
      if (name != nullptr) pthread_setname_np(thread.native_handle(), name);
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));  // the destructor joins those that started
  }
  return threads;
}

// The last reference must not be dropped on one of these threads, because a thread cannot join
// itself.
ScanThreads::~ScanThreads() {
  {
    // Setting the flag under the mutex keeps a thread from missing the wake-up between testing its
    // wait condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool ScanThreads::OwnsThisThread() { return t_owner == this; }

arrow::Status ScanThreads::SpawnReal(arrow::internal::TaskHints, arrow::internal::FnOnce<void()> task,
                                     arrow::StopToken stop, StopCallback&& stopped) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping, the threads may already have left, so a task accepted now might never run.
    // Refusing it lets the caller see the failure.
    if (stopping_) return arrow::Status::Invalid("the scan threads have ended");
    tasks_.push_back(Task{std::move(task), std::move(stop), std::move(stopped)});
  }
  ready_.notify_one();
  return arrow::Status::OK();
}

// Tasks queued before the stop are still taken, because a thread returns only when it finds the
// queue empty after waking.
void ScanThreads::run() {
  t_owner = this;
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing is left to run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Tasks run unlocked so that other threads can take work and a task can itself spawn more;
    // SpawnReal locks the same mutex.
    lock.unlock();
    // As Arrow's pools do: a task whose stop was asked for before it ran only hears why. A task that
    // throws has lost its result already; it must not take the process with it.
    try {
      if (const auto status = task.stop.Poll(); !status.ok()) {
        if (task.stopped) std::move(task.stopped)(status);
      } else {
        std::move(task.work)();
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): see above
    }
    // Destroys the closure and its captures before the mutex is taken again. A captured object
    // whose destructor spawns a task would otherwise deadlock, and an idle thread would keep the
    // captures alive.
    task = Task{};
    lock.lock();
  }
}

namespace {

// Every call goes to the file it wraps; only the IOContext it reports is another.
class ReadingThrough final : public arrow::io::RandomAccessFile {
 public:
  ReadingThrough(std::shared_ptr<arrow::io::RandomAccessFile> file, arrow::io::IOContext io)
      : file_(std::move(file)), io_(std::move(io)) {}

  // The stream position belongs to the wrapped file, so Seek, Tell and Read here also affect
  // anyone else who uses that file.
  arrow::Status Close() override { return file_->Close(); }
  arrow::Status Abort() override { return file_->Abort(); }
  arrow::Result<std::int64_t> Tell() const override { return file_->Tell(); }
  bool closed() const override { return file_->closed(); }
  arrow::Status Seek(std::int64_t position) override { return file_->Seek(position); }
  arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override { return file_->Read(nbytes, out); }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override { return file_->Read(nbytes); }
  // Arrow's ReadAsync overload without a context asks this method for one and passes it on to the
  // overloads below, which hand it to the wrapped file.
  const arrow::io::IOContext& io_context() const override { return io_; }
  arrow::Result<std::string_view> Peek(std::int64_t nbytes) override { return file_->Peek(nbytes); }
  bool supports_zero_copy() const override { return file_->supports_zero_copy(); }
  arrow::Result<std::int64_t> GetSize() override { return file_->GetSize(); }
  arrow::Result<std::int64_t> ReadAt(std::int64_t position, std::int64_t nbytes, void* out) override {
    return file_->ReadAt(position, nbytes, out);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(std::int64_t position, std::int64_t nbytes) override {
    return file_->ReadAt(position, nbytes);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(std::int64_t position, std::int64_t nbytes,
                                                       bool allow_short_read) override {
    return file_->ReadAt(position, nbytes, allow_short_read);
  }
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext& io, std::int64_t position,
                                                          std::int64_t nbytes) override {
    return file_->ReadAsync(io, position, nbytes);
  }
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext& io, std::int64_t position,
                                                          std::int64_t nbytes, bool allow_short_read) override {
    return file_->ReadAsync(io, position, nbytes, allow_short_read);
  }
  std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> ReadManyAsync(
      const arrow::io::IOContext& io, const std::vector<arrow::io::ReadRange>& ranges) override {
    return file_->ReadManyAsync(io, ranges);
  }
  arrow::Status WillNeed(const std::vector<arrow::io::ReadRange>& ranges) override { return file_->WillNeed(ranges); }

 private:
  std::shared_ptr<arrow::io::RandomAccessFile> file_;
  arrow::io::IOContext io_;
};

}  // namespace

// The context is copied, but it holds its executor and memory pool by plain pointer, so both must
// outlive the reads made through the result.
std::shared_ptr<arrow::io::RandomAccessFile> reading_through(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                             const arrow::io::IOContext& io) {
  return std::make_shared<ReadingThrough>(std::move(file), io);
}

}  // namespace quorvel::query_engine

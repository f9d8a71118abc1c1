#include "platform/closer.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/crashpoint.h"

namespace closer {
namespace {

// More than this waiting means the thread cannot keep up: the caller then
// closes its own, so that the descriptors in flight stay few.
constexpr std::size_t most_waiting = 256;

class worker {
 public:
  ~worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (const int fd : waiting_) ::close(fd);
  }

  void add(int fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!start() || waiting_.size() >= most_waiting) {
      lock.unlock();
      ::close(fd);
      return;
    }
    waiting_.push_back(fd);
    lock.unlock();
    wake_.notify_one();
  }

  bool close_now() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<int> batch;
    batch.swap(waiting_);
    const bool any = !batch.empty() || closing_;
    // The thread's batch may hold the descriptors that would make room.
    done_.wait(lock, [this] { return !closing_; });
    lock.unlock();
    for (const int fd : batch) ::close(fd);
    return any;
  }

 private:
  // Called with the mutex held.
  bool start() {
    if (thread_.joinable()) return true;
    if (failed_) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      failed_ = true;
    }
    return !failed_;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The test builds can keep this thread from closing anything until the
    // process ends, as a machine too loaded to run it would.
    if (crashpoint_closes_late()) wake_.wait(lock, [this] { return stopping_; });
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, nothing left
      std::vector<int> batch;
      batch.swap(waiting_);
      closing_ = true;
      lock.unlock();
      for (const int fd : batch) ::close(fd);
      lock.lock();
      closing_ = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;  // a batch taken by the thread is closed
  std::vector<int> waiting_;
  std::thread thread_;
  bool closing_ = false;  // the thread is closing a batch it took
  bool stopping_ = false;
  bool failed_ = false;
};

worker& the_worker() {
  static worker w;
  return w;
}

}  // namespace

void close_later(int fd) {
  if (fd >= 0) the_worker().add(fd);
}

bool close_waiting() { return the_worker().close_now(); }

}  // namespace closer

#include "platform/closer.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, nothing left
      std::vector<int> batch;
      batch.swap(waiting_);
      lock.unlock();
      for (const int fd : batch) ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> waiting_;
  std::thread thread_;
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

}  // namespace closer

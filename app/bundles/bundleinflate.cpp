#include "app/bundles/bundleinflate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/bundles/bundlezip.h"

namespace bundle {

namespace {

// Inflated bytes held at once, in blocks reused from bundle to bundle: with
// the run's own tables this keeps the phase well inside the memory the run
// is allowed, and memory once touched is not asked of the system again.
constexpr std::size_t most_blocks = (std::size_t{8} << 20) / ahead::block_size;

std::size_t blocks_for(int64_t size) {
  return static_cast<std::size_t>((size + ahead::block_size - 1) / ahead::block_size);
}

}  // namespace

// A member's bytes in blocks, no more than its bundle's headers declared.
class memory_sink : public sink {
 public:
  memory_sink(ahead& pool, int64_t declared) : pool_(pool), room_(declared) {}
  bool put(const void* data, std::size_t n) override {
    if (static_cast<int64_t>(n) > room_) {
      errno = EFBIG;
      return false;
    }
    const auto* from = static_cast<const unsigned char*>(data);
    room_ -= static_cast<int64_t>(n);
    while (n > 0) {
      const std::size_t used = static_cast<std::size_t>(bytes.size % ahead::block_size);
      if (used == 0) bytes.blocks.push_back(pool_.block());
      const std::size_t take = std::min(n, ahead::block_size - used);
      std::memcpy(bytes.blocks.back() + used, from, take);
      from += take;
      n -= take;
      bytes.size += static_cast<int64_t>(take);
    }
    return true;
  }
  inflated::member bytes;

 private:
  ahead& pool_;
  int64_t room_;
};

inflated::~inflated() {
  std::vector<unsigned char*> left;
  for (const member& m : members_) left.insert(left.end(), m.blocks.begin(), m.blocks.end());
  from_.release(left, 0);
}

int inflated::next(sink& out, int64_t& written) {
  written = 0;
  if (given_ == members_.size()) {
    if (end_ != 0) return end_;
    stop_ = "cut short";  // asked for more members than it was surveyed with
    return 1;
  }
  member m = std::move(members_[given_++]);
  int64_t left = m.size;
  bool put = true;
  for (unsigned char* b : m.blocks) {
    const std::size_t n = left < static_cast<int64_t>(ahead::block_size)
                              ? static_cast<std::size_t>(left)
                              : ahead::block_size;
    put = put && out.put(b, n);
    left -= static_cast<int64_t>(n);
  }
  from_.release(m.blocks, 0);
  if (!put) return -1;
  written = m.size;
  return 0;
}

ahead::~ahead() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  jobs_.clear();  // their blocks go back before the blocks go
}

int ahead::queue(std::FILE* file, kind k, bool whole, int64_t bundlesize, const survey& s) {
  std::size_t blocks = 0;
  for (int64_t n : s.sizes) {
    if (n < 0) return -1;
    blocks += blocks_for(n);
    if (blocks > most_blocks) return -1;
  }
  if (s.packets.empty()) return -1;
  std::unique_lock<std::mutex> hold(lock_);
  jobs_.push_back(
      {file, k, whole, bundlesize, s.packets, s.sizes, blocks, state::waiting, nullptr});
  const int ticket = first_ + static_cast<int>(jobs_.size()) - 1;
  hold.unlock();
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  changed_.notify_all();
  return ticket;
}

ahead::job* ahead::startable() {
  for (job& j : jobs_) {
    if (j.now != state::waiting) continue;
    // In order: a later bundle is not begun before an earlier one fits.
    return held_ + j.blocks <= most_blocks ? &j : nullptr;
  }
  return nullptr;
}

unsigned char* ahead::block() {
  std::lock_guard<std::mutex> hold(lock_);
  if (spare_.empty()) {
    // The room kept by the jobs is never more than all the blocks.
    if (!blocks_) {
      blocks_ = std::make_unique_for_overwrite<unsigned char[]>(most_blocks * block_size);
    }
    if (made_ < most_blocks) return blocks_.get() + block_size * made_++;
    beyond_.push_back(std::make_unique_for_overwrite<unsigned char[]>(block_size));
    return beyond_.back().get();
  }
  unsigned char* b = spare_.back();
  spare_.pop_back();
  return b;
}

void ahead::recycle(std::vector<inflated::member>& members) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const inflated::member& m : members)
    spare_.insert(spare_.end(), m.blocks.begin(), m.blocks.end());
  members.clear();
}

void ahead::release(const std::vector<unsigned char*>& blocks, std::size_t room) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    spare_.insert(spare_.end(), blocks.begin(), blocks.end());
    held_ -= blocks.size() + room;
  }
  changed_.notify_all();
}

void ahead::run(job& j, std::unique_lock<std::mutex>& held) {
  j.now = state::running;
  held_ += j.blocks;
  held.unlock();
  std::unique_ptr<inflated> r(new inflated(*this));
  const auto keep = [&](const unsigned char* bytes, std::size_t n) {
    memory_sink m(*this, static_cast<int64_t>(n));
    m.put(bytes, n);
    r->members_.push_back(std::move(m.bytes));
    return true;
  };
  if (j.k != kind::zip || !j.whole ||
      !inflate_plain_zip(j.file, j.bundlesize, j.names, j.sizes, keep)) {
    recycle(r->members_);
    extractor x(j.file, j.k, j.whole, j.bundlesize);
    for (const int64_t size : j.sizes) {
      memory_sink m(*this, size);
      int64_t written = 0;
      const int got = x.next(m, written);
      std::vector<inflated::member> partial{std::move(m.bytes)};
      if (got != 0) recycle(partial);  // the bytes of a member not whole are not taken
      if (got < 0) {
        // Larger than its headers said: the caller takes it as it writes.
        recycle(r->members_);
        r = nullptr;
        break;
      }
      if (got != 0) {
        r->end_ = got;
        r->stop_ = x.stop();
        r->limit_ = x.limit();
        break;
      }
      r->members_.push_back(std::move(partial.front()));
    }
  }
  std::size_t kept = 0;
  if (r) {
    for (const inflated::member& m : r->members_) kept += m.blocks.size();
  }
  release({}, j.blocks - kept);
  held.lock();
  j.result = std::move(r);
  j.now = state::done;
  changed_.notify_all();
}

void ahead::work() {
  std::unique_lock<std::mutex> held(lock_);
  for (;;) {
    changed_.wait(held, [this] { return quit_ || startable() != nullptr; });
    if (quit_) return;
    run(*startable(), held);
  }
}

void ahead::trim() {
  while (!jobs_.empty() && jobs_.front().now == state::gone) {
    jobs_.pop_front();
    first_++;
  }
}

std::unique_ptr<inflated> ahead::take(int ticket) {
  if (ticket < 0) return nullptr;
  std::unique_lock<std::mutex> held(lock_);
  job& j = jobs_[static_cast<std::size_t>(ticket - first_)];
  while (j.now != state::done) {
    // Not begun: the jobs before it are all taken, so it fits. Being
    // inflated: rather than wait idle, the caller inflates a later one.
    if (j.now == state::waiting) {
      run(j, held);
    } else if (job* later = startable()) {
      run(*later, held);
    } else {
      changed_.wait(held);
    }
  }
  std::unique_ptr<inflated> r = std::move(j.result);
  j.now = state::gone;
  trim();
  return r;
}

void ahead::drop(int ticket) {
  if (ticket < 0) return;
  std::unique_ptr<inflated> r;  // given back after the lock, which its blocks take
  {
    std::unique_lock<std::mutex> held(lock_);
    job& j = jobs_[static_cast<std::size_t>(ticket - first_)];
    // One not begun is not inflated for nothing; one being inflated reads
    // its file until it is done.
    changed_.wait(held, [&j] { return j.now != state::running; });
    r = std::move(j.result);
    j.now = state::gone;
    trim();
  }
  changed_.notify_all();
}

}  // namespace bundle

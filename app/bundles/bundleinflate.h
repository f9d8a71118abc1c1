// Inflating bundles ahead: the bundles the unpack phase is about to take
// are inflated into memory on a second thread while the main thread does
// the file work of the ones before them (their members written, the
// batch's sync, the commits). Inflating is most of the phase's work and
// the file work leaves a core idle; this puts both cores on it.
//
// Guarantees: no file is created, renamed, deleted or synced here, so the
// file work keeps one order on one thread; a bundle's file is only read,
// at offsets, never moved. What take() hands over is exactly what the
// caller's own extractor would have given, member for member: damage, a
// limit and a member that is no packet end it the same way. A bundle whose
// members would not fit the memory allowed, or whose sizes its headers do
// not tell, is never inflated here: the caller inflates it as it writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bundles/bundlearchive.h"

namespace bundle {

class ahead;

// A bundle's packet members, inflated. It must not outlive the inflater
// that made it, whose memory it holds.
class inflated : public members {
 public:
  ~inflated() override;
  inflated(const inflated&) = delete;
  inflated& operator=(const inflated&) = delete;
  // The next member's bytes to `out`, or how the bundle ended after the
  // last member inflated.
  int next(sink& out, int64_t& written) override;

 private:
  friend class ahead;
  friend class memory_sink;
  struct member {
    std::vector<unsigned char*> blocks;  // full but for the last
    int64_t size = 0;
  };
  explicit inflated(ahead& from) : from_(from) {}
  ahead& from_;  // where the blocks go back to
  std::vector<member> members_;
  std::size_t given_ = 0;
  int end_ = 0;  // what next() gives after the members: 1 or 2, 0 when none
};

class ahead {
 public:
  ahead() = default;
  ~ahead();  // waits for a bundle being inflated, drops the others
  ahead(const ahead&) = delete;
  ahead& operator=(const ahead&) = delete;

  // Queues a surveyed bundle for inflating: `file` stays open and is not
  // read by the caller until take() or drop() for the ticket returned.
  // -1 when it is not queued (see above).
  int queue(std::FILE* file, kind k, bool whole, int64_t bundlesize, const survey& s);
  // The bundle of `ticket`, inflated: on this thread when not begun yet;
  // while it is being inflated, this thread helps with a later one. Null
  // when the caller is to inflate it as it writes (see above).
  std::unique_ptr<inflated> take(int ticket);
  // The bundle of `ticket` is not taken after all: its file is not read
  // once this returns.
  void drop(int ticket);

  static constexpr std::size_t block_size = 32768;

 private:
  friend class inflated;
  friend class memory_sink;
  enum class state { waiting, running, done, gone };
  struct job {
    std::FILE* file;
    kind k;
    bool whole;
    int64_t bundlesize;
    std::vector<std::string> names;  // the members', as the survey read them
    std::vector<int64_t> sizes;      // the members', as their headers say
    std::size_t blocks;              // as many as they fill
    state now = state::waiting;
    std::unique_ptr<inflated> result;  // null when a member was larger than said
  };

  void work();
  // Inflates `j` with `held` (the lock) released meanwhile.
  void run(job& j, std::unique_lock<std::mutex>& held);
  // The first job waiting, when its blocks fit the memory left; or null.
  job* startable();
  // Forgets the jobs at the front that are over.
  void trim();
  // A block for inflated bytes, out of the room its job reserved.
  unsigned char* block();
  // Blocks free again, still within their job's room.
  void recycle(std::vector<inflated::member>& members);
  // Blocks free again, and room no longer kept: `blocks` and `room` more.
  void release(const std::vector<unsigned char*>& blocks, std::size_t room);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<job> jobs_;  // ticket t is jobs_[t - first_]
  int first_ = 0;
  std::size_t held_ = 0;               // blocks' room kept by jobs and bytes not yet written
  std::vector<unsigned char*> spare_;  // blocks made and free again
  // Every block, in one piece: the system gives its pages only as blocks
  // are first used, and takes them all back when the phase is over, before
  // the merge needs its own memory.
  std::unique_ptr<unsigned char[]> blocks_;
  std::size_t made_ = 0;                                  // blocks handed out of it so far
  std::vector<std::unique_ptr<unsigned char[]>> beyond_;  // never, if the room is kept right
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace bundle

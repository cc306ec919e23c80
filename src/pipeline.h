// The run's only threads: a bounded queue, a worker that hands its failure
// back, and the edge they serve: the capture read and its lines scanned
// ahead of the run. Everything else runs on the run's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "line_batch.h"
#include "line_reader.h"
#include "system_threads.h"

namespace linksift {

// A first-in first-out queue of at most `capacity` items, shared by threads.
// Its slots are made at construction, so a push never takes memory.
template <typename T>
class BoundedQueue {
 public:
  // How often a watched wait calls its watch.
  static constexpr std::chrono::milliseconds kWatchPeriod{20};

  explicit BoundedQueue(std::size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False, and `item` dropped, once the queue
  // is closed.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return closed_ || count_ < slots_.size(); });
    if (closed_) return false;
    slots_[(first_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    not_empty_.notify_one();
    return true;
  }

  // Waits for the next item; none once the queue is closed and empty.
  std::optional<T> pop() { return pop_watching(nullptr); }

  // The same, calling `watch` (unless null) outside the lock about every
  // kWatchPeriod while it waits. What `watch` raises leaves the wait with the
  // queue unchanged.
  std::optional<T> pop_watching(const std::function<void()>* watch) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (count_ > 0) {
        std::optional<T> item = std::move(slots_[first_]);
        slots_[first_].reset();
        first_ = (first_ + 1) % slots_.size();
        --count_;
        not_full_.notify_one();
        return item;
      }
      if (closed_) return std::nullopt;
      if (watch == nullptr || !*watch) {
        not_empty_.wait(lock);
      } else if (not_empty_.wait_for(lock, kWatchPeriod) == std::cv_status::timeout) {
        lock.unlock();
        (*watch)();
        lock.lock();
      }
    }
  }

  // Wakes every waiter: later pushes fail, pops take what is left.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // Guarded by mutex_: the items are slots_[first_] on, count_ of them,
  // wrapping around.
  std::vector<std::optional<T>> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

// One thread that runs one body. What the body raises is kept and raised
// again by join, on the thread that owns the worker.
class Worker {
 public:
  // The stack of a worker's thread: its bodies call no deep recursion.
  static constexpr std::size_t kStackSize = 512 * 1024;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Joins without raising. REQUIRES: whatever the body waits for was closed.
  ~Worker();

  // Starts `body` on a new thread. False when the system gives no thread
  // (nothing runs then, and the caller does the work itself).
  bool start(std::function<void()> body);
  // True once a thread was started, also after it was joined.
  bool started() const { return thread_ != nullptr; }
  // Waits for the body to return and raises what it raised, once.
  void join();

 private:
  static void run(void* worker);

  std::function<void()> body_;
  std::unique_ptr<SystemThread> thread_;
  bool joined_ = false;
  std::exception_ptr failure_;  // written by the thread, read after its join
};

// Cuts and scans the capture's lines ahead of the run on workers, handing
// the batches over in the capture's order. A read worker reads the capture
// in blocks, each cut just after its last line end (the bytes after it go
// to the front of the next block), and deals the blocks out to `lanes`
// scan workers in turn; each lane's own LineReader runs scan_lines over its
// blocks, and the run takes the batches of block after block from lane
// after lane. A block without a line end goes on in the next, which goes to
// the same lane. Once started the workers alone use the reader.
class ScanAhead {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;

  // `batches` batches circulate in each lane, the caller's among them;
  // `lines` is the most lines of one, read by `rules`, their items hashed
  // under `key`.
  ScanAhead(LineReader& reader, std::size_t lines, std::size_t batches, LineRules rules,
            const HashKey& key, std::size_t lanes = 1, std::size_t block_size = kBlockSize);
  // Stops the workers and waits for them.
  ~ScanAhead();

  // Exchanges `batch` for the next one. False when the workers could not
  // be started: the caller then scans itself. `watch` runs while it waits;
  // what it raises leaves `batch` as it was.
  bool next(LineBatch& batch, const std::function<void()>& watch);

 private:
  struct Lane;
  bool start();
  void stop();
  void read_blocks();  // the read worker's body
  void scan(Lane& lane);  // a lane's body

  LineReader& stream_;
  std::size_t lines_;
  LineRules rules_;
  HashKey key_;
  std::size_t block_size_;
  bool lanes_map_;  // the lanes map their blocks, else the read worker does
  BoundedQueue<Block> free_blocks_;
  std::vector<char> carry_;  // the read worker's bytes after a cut
  std::exception_ptr read_failure_;  // written before the lanes' blocks close
  std::vector<std::unique_ptr<Lane>> lanes_;
  // The run's side.
  bool started_ = false;
  bool running_ = false;
  bool ended_ = false;
  std::size_t lane_ = 0;        // whose batches come next
  std::size_t given_lane_ = 0;  // where the caller's batch goes back to
  std::uint64_t lines_given_ = 0;
  Worker read_worker_;
};

// Which stages run on workers of their own.
struct PipelinePlan {
  // Reading the capture's blocks, and cutting and scanning its lines.
  bool scan_ahead = false;
  // How many workers cut and scan the lines when they are scanned ahead;
  // the capture is then read by the scan's own read worker.
  std::size_t scan_lanes = 1;
  // The plan for a process that may run on `processors` processors: on
  // one, every stage runs on the run's thread.
  static PipelinePlan for_processors(unsigned processors);
};

// What the run does apart from its own thread, decided once at the start.
// The same functions read, map and scan whether or not a stage has a
// worker; a worker that cannot be started leaves its stage to the run.
class Pipeline {
 public:
  explicit Pipeline(const PipelinePlan& plan);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A worker that scans the lines of `reader`, whose source is a regular
  // file, ahead of the run by `rules`, hashing items under `key`; null when
  // the run scans them itself.
  std::unique_ptr<ScanAhead> scan_ahead(LineReader& reader, std::size_t lines, LineRules rules,
                                        const HashKey& key);

 private:
  bool scan_ahead_ = false;
  std::size_t scan_lanes_ = 1;
};

}  // namespace linksift

// The worker, the read-ahead of the capture and the write-behind of the
// outputs.

#include "pipeline.h"

#include <cstring>
#include <new>

namespace linksift {

Worker::~Worker() {
  if (thread_ && !joined_) thread_->join();
}

bool Worker::start(std::function<void()> body) {
  body_ = std::move(body);
  thread_ = start_system_thread(run, this, kStackSize);
  return thread_ != nullptr;
}

void Worker::run(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  try {
    self.body_();
  } catch (...) {
    self.failure_ = std::current_exception();
  }
}

void Worker::join() {
  if (thread_ && !joined_) {
    thread_->join();
    joined_ = true;
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

ReadAhead::ReadAhead(ByteSource& source, std::size_t block_size, std::size_t blocks)
    : source_(source), block_size_(block_size), filled_(blocks), free_(blocks) {
  spares_.reserve(blocks);
  for (std::size_t i = 1; i < blocks; ++i) spares_.emplace_back(block_size);
}

ReadAhead::~ReadAhead() {
  free_.close();
  filled_.close();
}

// The reader's block goes to the worker only once the next one is here, so
// that a watch that raises leaves the reader its block.
bool ReadAhead::next(Block& block, ByteMarker marker, const std::function<void()>& watch) {
  if (!started_) {
    started_ = true;
    marker_ = marker;
    for (Block& spare : spares_) free_.push(std::move(spare));
    spares_.clear();
    if (!worker_.start([this] { read_blocks(); })) return false;
  }
  if (!worker_.started()) return false;
  if (ended_) {
    block.size = 0;
    return true;
  }
  std::optional<Block> filled = filled_.pop_watching(&watch);
  if (!filled || filled->size == 0) {
    ended_ = true;
    block.size = 0;
    worker_.join();  // raises the failure that ended the reading, if any
    return true;
  }
  if (block.capacity == block_size_) free_.push(std::move(block));
  block = std::move(*filled);
  return true;
}

// Each block is filled whole, or up to the end of the data: the source is
// a file, whose reads do not wait for a writer. The bytes read before a
// failure go out before it.
void ReadAhead::read_blocks() {
  for (;;) {
    std::optional<Block> block = free_.pop();
    if (!block) return;  // closed: the channel is closing
    block->size = 0;
    std::exception_ptr failure;
    try {
      while (block->size < block->capacity) {
        const std::size_t n =
            source_.read_some(block->bytes.data() + block->size, block->capacity - block->size);
        if (n == 0) break;
        block->size += n;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    const bool ended = block->size == 0;
    if (!ended) {
      map_block(*block, marker_);
      if (!filled_.push(std::move(*block))) return;
    }
    if (failure || ended) {
      // The empty block that ends the data.
      if (!ended) block = free_.pop();
      if (!block) return;
      block->size = 0;
      filled_.push(std::move(*block));
      if (failure) std::rethrow_exception(failure);
      return;
    }
  }
}

// A lane: its blocks in the order it takes them, its reader over them and
// its batches.
struct ScanAhead::Lane final : BlockFeed {
  Lane(ScanAhead& scan, std::size_t batches)
      : owner(scan),
        blocks(2),
        reader(scan.stream_, *this, scan.block_size_),
        free(batches),
        filled(batches) {}

  // The reader's block goes back to the read worker before the next is
  // waited for; the end of the blocks is the end of the data, or the read
  // failure that ended it, raised once.
  bool next(Block& block, ByteMarker marker, const std::function<void()>&) override {
    if (!ended && block.capacity == owner.block_size_) owner.free_blocks_.push(std::move(block));
    std::optional<Block> cut;
    if (!ended) cut = blocks.pop();
    if (!cut) {
      block.size = 0;
      block.whole_lines = false;
      if (!ended) {
        ended = true;
        if (owner.read_failure_) std::rethrow_exception(owner.read_failure_);
      }
      return true;
    }
    block = std::move(*cut);
    if (owner.lanes_map_) map_block(block, marker);
    return true;
  }

  ScanAhead& owner;
  BoundedQueue<Block> blocks;
  LineReader reader;
  BoundedQueue<LineBatch> free;
  BoundedQueue<LineBatch> filled;
  bool ended = false;
  Worker worker;
};

// Every batch, block and the carry get their room here, so that the
// workers take no memory and free none: a thread that does gets an arena of
// the allocator's own, which costs far more address space than the
// batches. Two blocks a lane circulate, one of them the lane reader's own,
// and two more.
ScanAhead::ScanAhead(LineReader& reader, std::size_t lines, std::size_t batches,
                     LineRules rules, const HashKey& key, std::size_t lanes,
                     std::size_t block_size)
    : stream_(reader),
      lines_(lines),
      rules_(rules),
      key_(key),
      block_size_(block_size),
      lanes_map_(lanes > 1),
      free_blocks_(2 * lanes + 2),
      carry_(block_size) {
  for (std::size_t i = 0; i < lanes + 2; ++i) free_blocks_.push(Block(block_size));
  lanes_.reserve(lanes < 1 ? 1 : lanes);
  for (std::size_t i = 0; i < lanes || i == 0; ++i) {
    lanes_.push_back(std::make_unique<Lane>(*this, batches));
    for (std::size_t k = 1; k < batches; ++k) {
      LineBatch batch;
      batch.reserve(lines);
      lanes_.back()->free.push(std::move(batch));
    }
  }
}

ScanAhead::~ScanAhead() { stop(); }

void ScanAhead::stop() {
  free_blocks_.close();
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    lane->blocks.close();
    lane->free.close();
    lane->filled.close();
  }
}

// The line ends are decided here, on the run's thread, before any worker
// reads: every lane cuts by them. A worker that cannot start stops the
// others before a byte is read from the stream.
bool ScanAhead::start() {
  stream_.read_line_end_window();
  for (const std::unique_ptr<Lane>& lane : lanes_) lane->reader.cut_as(stream_);
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    Lane& one = *lane;
    if (!one.worker.start([this, &one] { scan(one); })) {
      stop();
      return false;
    }
  }
  if (!read_worker_.start([this] { read_blocks(); })) {
    stop();
    return false;
  }
  return true;
}

bool ScanAhead::next(LineBatch& batch, const std::function<void()>& watch) {
  if (!started_) {
    started_ = true;
    try {
      running_ = start();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      // The window that decides the line ends could not be read: the
      // failure ends the first batch, as it would the run's own scan.
      running_ = true;
      ended_ = true;
      batch.clear();
      batch.failure = std::current_exception();
      return true;
    }
  }
  if (!running_) return false;
  if (ended_) {
    batch.clear();
    batch.ended = true;
    return true;
  }
  Lane& lane = *lanes_[lane_];
  std::optional<LineBatch> filled = lane.filled.pop_watching(&watch);
  if (!filled) {
    // The lane ended after the batch that ended the data.
    ended_ = true;
    batch.clear();
    batch.ended = true;
    return true;
  }
  batch.reserve(lines_);
  lanes_[given_lane_]->free.push(std::move(batch));
  batch = std::move(*filled);
  given_lane_ = lane_;
  if (batch.failure) {
    // A lane counts only its own lines; a too-long line gets its number in
    // the capture.
    try {
      std::rethrow_exception(batch.failure);
    } catch (const LineTooLong& failure) {
      batch.failure = std::make_exception_ptr(failure.numbered(lines_given_ + batch.line_count + 1));
    } catch (...) {
    }
  }
  lines_given_ += batch.line_count;
  if (batch.ended || batch.failure) {
    ended_ = true;
  } else if (batch.block_ended) {
    lane_ = (lane_ + 1) % lanes_.size();
  }
  return true;
}

// Each block is filled whole, or up to the end of the data: the source is
// a file, whose reads do not wait for a writer. The bytes read before a
// failure go out before it.
void ScanAhead::read_blocks() {
  std::size_t lane = 0;
  std::size_t carried = 0;
  for (;;) {
    std::optional<Block> block = free_blocks_.pop();
    if (!block) return;  // closed: the scan is stopping
    std::memcpy(block->bytes.data(), carry_.data(), carried);
    block->size = carried;
    bool ended = false;
    std::exception_ptr failure;
    try {
      while (block->size < block->capacity) {
        const std::size_t n =
            stream_.read_bytes(block->bytes.data() + block->size, block->capacity - block->size);
        if (n == 0) {
          ended = true;
          break;
        }
        block->size += n;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::size_t cut = 0;
    if (!ended && !failure) {
      cut = LineReader::line_start_before(block->bytes.data(), block->size,
                                          stream_.unix_line_ends());
    }
    carried = cut == 0 ? 0 : block->size - cut;
    std::memcpy(carry_.data(), block->bytes.data() + cut, carried);
    if (cut > 0) block->size = cut;
    block->whole_lines = cut > 0;
    if (!lanes_map_) map_block(*block, stream_.marker());
    if (block->size > 0 && !lanes_[lane]->blocks.push(std::move(*block))) return;
    if (ended || failure) {
      read_failure_ = failure;
      for (const std::unique_ptr<Lane>& each : lanes_) each->blocks.close();
      return;
    }
    if (cut > 0) lane = (lane + 1) % lanes_.size();
  }
}

// The batch that ends the data, or that a failure ended, is the lane's
// last.
void ScanAhead::scan(Lane& lane) {
  for (;;) {
    std::optional<LineBatch> batch = lane.free.pop();
    if (!batch) return;
    try {
      scan_lines(lane.reader, lines_, true, rules_, key_, *batch);
    } catch (...) {
      batch->failure = std::current_exception();  // no memory: the batch is the last
    }
    const bool last = batch->ended || batch->failure != nullptr;
    if (!lane.filled.push(std::move(*batch)) || last) {
      lane.filled.close();
      return;
    }
  }
}

// Two buffers of its own beside the writer's: one being written, one
// waiting, while the run fills the third.
constexpr std::size_t kSparesPerSink = 2;

BehindSink::BehindSink(ByteSink& file, int channel, std::size_t buffer_size, WriteBehind& owner)
    : file_(file), channel_(channel), owner_(owner), spares_(kSparesPerSink) {
  for (std::size_t i = 0; i < kSparesPerSink; ++i) spares_.push(std::vector<char>(buffer_size));
}

BehindSink::~BehindSink() { wait_idle(); }

void BehindSink::wait_idle() {
  std::unique_lock<std::mutex> lock(owner_.mutex_);
  owner_.idle_.wait(lock, [this] { return queued_ == 0; });
}

void BehindSink::raise_own_failure() {
  std::lock_guard<std::mutex> lock(owner_.mutex_);
  if (failure_ && !failure_raised_) {
    failure_raised_ = true;
    std::rethrow_exception(failure_);
  }
}

std::size_t BehindSink::write_some(const char* data, std::size_t size) {
  finish();
  return file_.write_some(data, size);
}

// The sink's own failure is raised here only when it is the first of every
// output's: an earlier one of another output is raised first, by the
// channels. A buffer for a failed sink is dropped.
bool BehindSink::take(std::vector<char>& buffer, std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (failure_) {
      if (!failure_raised_ && !owner_.failure_given_ &&
          owner_.failed_channel_.load(std::memory_order_relaxed) == channel_) {
        failure_raised_ = owner_.failure_given_ = true;
        std::rethrow_exception(failure_);
      }
      return true;
    }
  }
  // A spare comes back as soon as the worker has written a buffer.
  std::optional<std::vector<char>> spare = spares_.pop();
  if (!spare) return false;
  std::vector<char> full = std::exchange(buffer, std::move(*spare));
  if (buffer.size() < full.size()) buffer.resize(full.size());
  owner_.queue(*this, std::move(full), size);
  return true;
}

void BehindSink::finish() {
  wait_idle();
  raise_own_failure();
}

WriteBehind::WriteBehind(std::size_t queue) : jobs_(queue) {
  worker_.start([this] { write_jobs(); });
}

// The worker, destroyed first of the members, writes what is still queued
// and then joins.
WriteBehind::~WriteBehind() { jobs_.close(); }

void WriteBehind::wait_written() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queued_ == 0; });
}

int WriteBehind::take_failed_channel() {
  if (failed_channel_.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_given_) return 0;
  failure_given_ = true;
  return failed_channel_.load(std::memory_order_relaxed);
}

void WriteBehind::queue(BehindSink& sink, std::vector<char> buffer, std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sink.queued_;
    ++queued_;
  }
  jobs_.push(Job{&sink, std::move(buffer), size});
}

void WriteBehind::write_jobs() {
  while (std::optional<Job> job = jobs_.pop()) write_job(*job);
}

// The buffer goes back to its sink whatever became of its bytes.
void WriteBehind::write_job(Job& job) {
  BehindSink& sink = *job.sink;
  bool failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed = sink.failure_ != nullptr;
  }
  if (!failed) {
    try {
      sink.file_.write_all(job.buffer.data(), job.size);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      sink.failure_ = std::current_exception();
      int none = 0;
      failed_channel_.compare_exchange_strong(none, sink.channel_, std::memory_order_release);
    }
  }
  sink.spares_.push(std::move(job.buffer));
  std::lock_guard<std::mutex> lock(mutex_);
  --sink.queued_;
  --queued_;
  idle_.notify_all();
}

PipelinePlan PipelinePlan::for_processors(unsigned processors) {
  PipelinePlan plan;
  plan.read_ahead = plan.scan_ahead = plan.write_behind = processors >= 2;
  // Three lanes keep the run's thread busy with few items on four
  // processors; beyond that the run's thread is the longest stage.
  plan.scan_lanes = processors >= 4 ? 3 : processors >= 3 ? 2 : 1;
  return plan;
}

// The writing worker is started now, before any output is opened.
Pipeline::Pipeline(const PipelinePlan& plan)
    : read_ahead_(plan.read_ahead), scan_ahead_(plan.scan_ahead), scan_lanes_(plan.scan_lanes) {
  if (!plan.write_behind) return;
  auto writer = std::make_unique<WriteBehind>(8);
  if (writer->running()) writer_ = std::move(writer);
}

std::unique_ptr<ScanAhead> Pipeline::scan_ahead(LineReader& reader, std::size_t lines,
                                               LineRules rules, const HashKey& key) {
  if (!scan_ahead_) return nullptr;
  return std::make_unique<ScanAhead>(reader, lines, 4, rules, key, scan_lanes_);
}

std::unique_ptr<ReadAhead> Pipeline::read_ahead(ByteSource& source, std::size_t block_size) {
  // A scan ahead reads the capture with its own worker.
  if (!read_ahead_ || scan_ahead_) return nullptr;
  return std::make_unique<ReadAhead>(source, block_size, 4);
}

std::unique_ptr<BehindSink> Pipeline::write_behind(ByteSink& file, int channel,
                                                   std::size_t buffer_size) {
  if (!writer_) return nullptr;
  return std::make_unique<BehindSink>(file, channel, buffer_size, *writer_);
}

}  // namespace linksift

// The worker, the read-ahead of the capture and the write-behind of the
// outputs.

#include "pipeline.h"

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

// Every batch gets its room here, so that the worker takes no memory: a
// thread that takes memory gets an arena of the allocator's own, which
// costs far more address space than the batches.
ScanAhead::ScanAhead(LineReader& reader, std::size_t lines, std::size_t batches,
                     LineRules rules)
    : reader_(reader), lines_(lines), rules_(rules), filled_(batches), free_(batches) {
  for (std::size_t i = 1; i < batches; ++i) {
    LineBatch batch;
    batch.reserve(lines);
    free_.push(std::move(batch));
  }
}

ScanAhead::~ScanAhead() {
  free_.close();
  filled_.close();
}

bool ScanAhead::next(LineBatch& batch, const std::function<void()>& watch) {
  if (!started_) {
    started_ = true;
    if (!worker_.start([this] { scan(); })) return false;
  }
  if (!worker_.started()) return false;
  std::optional<LineBatch> filled = filled_.pop_watching(&watch);
  if (!filled) {
    // The worker ended after the batch that ended the data; a failure of
    // its own (no memory) is raised here.
    worker_.join();
    batch.clear();
    batch.ended = true;
    return true;
  }
  batch.reserve(lines_);
  free_.push(std::move(batch));
  batch = std::move(*filled);
  return true;
}

// The batch that ends the data, or that a failure ended, is the last.
void ScanAhead::scan() {
  for (;;) {
    std::optional<LineBatch> batch = free_.pop();
    if (!batch) return;
    try {
      scan_lines(reader_, lines_, true, rules_, *batch);
    } catch (...) {
      batch->failure = std::current_exception();  // no memory: the batch is the last
    }
    const bool last = batch->ended || batch->failure != nullptr;
    if (!filled_.push(std::move(*batch)) || last) {
      filled_.close();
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
  return plan;
}

// The writing worker is started now, before any output is opened.
Pipeline::Pipeline(const PipelinePlan& plan)
    : read_ahead_(plan.read_ahead), scan_ahead_(plan.scan_ahead) {
  if (!plan.write_behind) return;
  auto writer = std::make_unique<WriteBehind>(8);
  if (writer->running()) writer_ = std::move(writer);
}

std::unique_ptr<ScanAhead> Pipeline::scan_ahead(LineReader& reader, std::size_t lines,
                                               LineRules rules) {
  if (!scan_ahead_) return nullptr;
  return std::make_unique<ScanAhead>(reader, lines, 4, rules);
}

std::unique_ptr<ReadAhead> Pipeline::read_ahead(ByteSource& source, std::size_t block_size) {
  if (!read_ahead_) return nullptr;
  return std::make_unique<ReadAhead>(source, block_size, 4);
}

std::unique_ptr<BehindSink> Pipeline::write_behind(ByteSink& file, int channel,
                                                   std::size_t buffer_size) {
  if (!writer_) return nullptr;
  return std::make_unique<BehindSink>(file, channel, buffer_size, *writer_);
}

}  // namespace linksift

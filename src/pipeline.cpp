// The worker and the scan of the capture ahead of the run.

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

PipelinePlan PipelinePlan::for_processors(unsigned processors) {
  PipelinePlan plan;
  plan.scan_ahead = processors >= 2;
  // Three lanes keep the run's thread busy with few items on four
  // processors; beyond that the run's thread is the longest stage.
  plan.scan_lanes = processors >= 4 ? 3 : processors >= 3 ? 2 : 1;
  return plan;
}

Pipeline::Pipeline(const PipelinePlan& plan)
    : scan_ahead_(plan.scan_ahead), scan_lanes_(plan.scan_lanes) {}

std::unique_ptr<ScanAhead> Pipeline::scan_ahead(LineReader& reader, std::size_t lines,
                                               LineRules rules, const HashKey& key) {
  if (!scan_ahead_) return nullptr;
  return std::make_unique<ScanAhead>(reader, lines, 4, rules, key, scan_lanes_);
}

}  // namespace linksift

// The pipeline: the bounded queue and the worker, and each stage on a worker
// against the same stage on the caller's thread: the same lines, batches and
// bytes, the same failures at the same place.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "line_batch.h"
#include "line_reader.h"
#include "pipeline.h"
#include "test_support.h"
#include "writer.h"

namespace linksift {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, ItemsComeOutInOrderAcrossThreads) {
  BoundedQueue<int> queue(3);
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(queue.push(i));
    queue.close();
  });
  int expected = 0;
  while (std::optional<int> item = queue.pop()) ASSERT_EQ(*item, expected++);
  producer.join();
  EXPECT_EQ(expected, 20000);
  EXPECT_FALSE(queue.push(1)) << "a closed queue takes nothing";
}

TEST(BoundedQueue, APushWaitsWhileTheQueueIsFull) {
  BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.push(1));
  ASSERT_TRUE(queue.push(2));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    queue.push(3);
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed) << "the third push went into a full queue";
  EXPECT_EQ(queue.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), 3);
}

TEST(BoundedQueue, CloseWakesEveryWaiterAndKeepsWhatIsLeft) {
  BoundedQueue<int> empty(1);
  std::thread waiter([&] { EXPECT_EQ(empty.pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  empty.close();
  waiter.join();

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.push(7));
  std::thread pusher([&] { EXPECT_FALSE(full.push(8)); });
  std::this_thread::sleep_for(20ms);
  full.close();
  pusher.join();
  EXPECT_EQ(full.pop(), 7);
  EXPECT_EQ(full.pop(), std::nullopt);
}

// A watch that raises leaves the wait and the queue as they were.
TEST(BoundedQueue, AWatchedWaitCallsItsWatchAndMayBeLeft) {
  BoundedQueue<int> queue(1);
  int calls = 0;
  const std::function<void()> watch = [&] {
    if (++calls == 3) throw std::runtime_error("stop");
  };
  EXPECT_THROW(queue.pop_watching(&watch), std::runtime_error);
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(queue.push(5));
  EXPECT_EQ(queue.pop_watching(&watch), 5);
}

TEST(Worker, HandsItsFailureBackOnce) {
  Worker worker;
  ASSERT_TRUE(worker.start([] { throw std::runtime_error("no"); }));
  EXPECT_THROW(worker.join(), std::runtime_error);
  EXPECT_NO_THROW(worker.join());
  Worker quiet;
  std::atomic<int> ran{0};
  ASSERT_TRUE(quiet.start([&] { ++ran; }));
  quiet.join();
  EXPECT_EQ(ran, 1);
}

// Captures made of what shapes lines: CR, LF, NUL, text and long runs, items
// and header lines, and now and then a Ctrl-Z.
std::string random_capture(unsigned seed, std::size_t size) {
  std::mt19937 random(seed);
  static const char* const kPieces[] = {
      "\r\n", "\r", "\n", "", "text ", "see http://example.org/",
      "a@b.example.org ", "From: DK5AB\r\n", "Subj: news\r\n", " > x 12 Lines 1200 Bytes ",
      "www.example.net/", "@"};
  std::string capture;
  while (capture.size() < size) {
    const unsigned pick = random() % 40;
    if (pick < 12) {
      capture += pick == 3 ? std::string(1, '\0') : std::string(kPieces[pick]);
    } else if (pick < 14) {
      capture.append(100 + random() % 900, static_cast<char>('a' + random() % 26));
    } else if (pick == 14 && random() % 50 == 0) {
      capture += '\x1a';
    } else {
      capture += static_cast<char>(' ' + random() % 95);
    }
  }
  return capture;
}

// Every line of `reader`, and the failure that ends it. (Which lines come
// with marks depends on where the buffers end; what the marks give is
// checked by the batches below.)
std::string lines_of(LineReader& reader) {
  std::string out;
  try {
    while (!reader.at_end()) out += "[" + dump(reader.read_line()) + "]";
  } catch (const ChannelFailure& failure) {
    out += std::string("(") + failure.what() + ")";
  }
  return out;
}

TEST(ReadAhead, GivesTheLinesOfTheReaderAlone) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const std::string capture = random_capture(seed, 300000);
    for (const std::size_t fail_at : {std::string::npos, std::size_t{200001}}) {
      PieceSource plain_source(capture, 4096, fail_at);
      LineReader plain(plain_source, 1, "capture", 64 * 1024);
      plain.set_marker(mark_find_starts);
      const std::string expected = lines_of(plain);
      for (const std::size_t block : {std::size_t{64}, std::size_t{1000}, std::size_t{256 * 1024}}) {
        PieceSource source(capture, 4096, fail_at);
        ReadAhead ahead(source, block, 4);
        LineReader reader(source, 1, "capture", 64 * 1024);
        reader.set_marker(mark_find_starts);
        reader.set_feed(&ahead);
        EXPECT_EQ(lines_of(reader), expected) << "seed " << seed << ", blocks of " << block
                                              << ", failing at " << fail_at;
      }
    }
  }
}

// Every line a batch stands for, by number, with what was found in it.
std::string flattened(const LineBatch& batch, std::uint64_t first_line) {
  std::string out;
  for (const FoundLine& found : batch.found) {
    out += std::to_string(first_line + found.index) + ":" +
           std::to_string(static_cast<int>(found.header)) + (found.list_line ? "L" : "") + "[" +
           dump(batch.text(found.raw_line));
    for (const FoundItem& item : batch.items_of(found)) {
      out += "|" + std::to_string(static_cast<int>(item.kind)) + dump(batch.text(item.text));
    }
    out += "]";
  }
  return out;
}

std::string batches_of(LineReader& reader, ScanAhead* ahead, LineRules rules) {
  std::string out;
  std::uint64_t line = 0;
  LineBatch batch;
  const std::function<void()> no_watch;
  for (;;) {
    if (ahead == nullptr || !ahead->next(batch, no_watch)) scan_lines(reader, 100, false, rules, HashKey{}, batch);
    out += flattened(batch, line);
    line += batch.line_count;
    if (batch.failure) {
      try {
        std::rethrow_exception(batch.failure);
      } catch (const ChannelFailure& failure) {
        out += std::string("(") + failure.what() + ")";
      }
      break;
    }
    if (batch.ended) break;
  }
  return out + " lines " + std::to_string(line);
}

// By either rules, which the worker is given.
TEST(ScanAhead, GivesTheBatchesOfTheScanHere) {
  for (const LineRules rules : {LineRules::one_of_each, LineRules::every_item}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      std::string capture = random_capture(seed, 300000);
      // A line too long to be read, at the end of some of them.
      if (seed % 2 == 0) capture += std::string(40000, 'x');
      PieceSource plain_source(capture, 4096);
      LineReader plain(plain_source, 1, "capture", 64 * 1024);
      plain.set_marker(mark_find_starts);
      const std::string expected = batches_of(plain, nullptr, rules);
      for (const std::size_t lines : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        for (const bool read_ahead : {false, true}) {
          PieceSource source(capture, 4096);
          ReadAhead blocks(source, 1000, 4);
          LineReader reader(source, 1, "capture", 64 * 1024);
          reader.set_marker(mark_find_starts);
          if (read_ahead) reader.set_feed(&blocks);
          ScanAhead ahead(reader, lines, 4, rules, HashKey{});
          EXPECT_EQ(batches_of(reader, &ahead, rules), expected)
              << "seed " << seed << ", batches of " << lines << " lines, "
              << (read_ahead ? "read ahead" : "read by the scan") << ", every item "
              << (rules == LineRules::every_item);
        }
      }
    }
  }
}

// Lanes that cut and scan blocks apart give the batches of one scan: lines
// across block ends (CR at the end, CR LF split, kept LFs, NULs, lines
// longer than a block), a too-long line numbered in the whole capture, a
// Ctrl-Z, a read failure, an empty capture.
TEST(ScanAhead, LanesGiveTheBatchesOfOneScan) {
  struct Case {
    const char* name;
    std::string capture;
    std::size_t fail_at;
  };
  const std::size_t none = std::string::npos;
  std::string lf_only = random_capture(7, 200000);
  lf_only.erase(std::remove(lf_only.begin(), lf_only.end(), '\r'), lf_only.end());
  std::string cr_only = random_capture(8, 200000);
  std::replace(cr_only.begin(), cr_only.end(), '\n', '\r');
  std::string nul_line = random_capture(9, 50000) + std::string(20000, '\0') + "x@y.example.org " +
                         std::string(20000, '\0') + "\r" + random_capture(10, 50000);
  std::string too_long = random_capture(11, 100000);
  too_long.erase(std::remove(too_long.begin(), too_long.end(), '\x1a'), too_long.end());
  too_long += "\r" + std::string(33000, 'y') + "\r" + random_capture(12, 10000);
  const Case cases[] = {
      {"mixed line ends", random_capture(1, 300000), none},
      {"mixed line ends, a read failure", random_capture(2, 300000), 200001},
      {"Unix line ends", lf_only, none},
      {"CR alone", cr_only, none},
      {"a line of NULs across blocks", nul_line, none},
      {"a line too long", too_long, none},
      {"CR LF across every block end", std::string(30000, '\r') + std::string(3, '\n'), none},
      {"LF CR runs", std::string("a\n") + std::string(5000, '\r') + "\n\r\n\n\r" + "From: X\r", none},
      {"empty", "", none},
  };
  for (const LineRules rules : {LineRules::one_of_each, LineRules::every_item}) {
    for (const Case& c : cases) {
      PieceSource plain_source(c.capture, 4096, c.fail_at);
      LineReader plain(plain_source, 1, "capture", 64 * 1024);
      plain.set_marker(mark_find_starts);
      const std::string expected = batches_of(plain, nullptr, rules);
      for (const std::size_t lanes : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        for (const std::size_t block : {std::size_t{64}, std::size_t{1000}, std::size_t{40000}}) {
          PieceSource source(c.capture, 4096, c.fail_at);
          LineReader reader(source, 1, "capture", 64 * 1024);
          reader.set_marker(mark_find_starts);
          ScanAhead ahead(reader, 4096, 3, rules, HashKey{}, lanes, block);
          EXPECT_EQ(batches_of(reader, &ahead, rules), expected)
              << c.name << ", " << lanes << " lanes, blocks of " << block << ", every item "
              << (rules == LineRules::every_item);
        }
      }
    }
  }
}

// A sink in memory that can fail its nth write, and be held in a write
// until it is let go.
class TestSink : public ByteSink {
 public:
  std::string bytes;
  int fail_at = 0;  // the write (1-based) that fails; 0 for none
  bool hold = false;
  std::atomic<bool> writing{false};

  std::size_t write_some(const char* data, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    writing = true;
    released_.wait(lock, [this] { return !hold; });
    writing = false;
    if (++writes_ == fail_at) {
      throw ChannelFailure(2, "links2.txt", "cannot write", "No space left on device");
    }
    bytes.append(data, size);
    return size;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold = false;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int writes_ = 0;
};

TEST(WriteBehind, WritesEveryOutputsBytesInOrder) {
  WriteBehind behind(8);
  ASSERT_TRUE(behind.running());
  TestSink list_file;
  TestSink page_file;
  std::string list_expected;
  std::string page_expected;
  {
    BehindSink list_sink(list_file, 2, 100, behind);
    BehindSink page_sink(page_file, 3, 100, behind);
    BufferedWriter list(list_sink, 100);
    BufferedWriter page(page_sink, 100);
    for (int i = 0; i < 5000; ++i) {
      const std::string line = "line " + std::to_string(i) + std::string(i % 150, 'x');
      (i % 3 == 0 ? page : list).write_line(line);
      (i % 3 == 0 ? page_expected : list_expected) += line + "\r\n";
    }
    list.flush();
    page.flush();
    list_sink.finish();
    page_sink.finish();
  }
  EXPECT_EQ(list_file.bytes, list_expected);
  EXPECT_EQ(page_file.bytes, page_expected);
  EXPECT_EQ(behind.take_failed_channel(), 0);
}

// A failed output fails once, at its next hand-over or its finish; the
// other output gets all its bytes.
TEST(WriteBehind, AFailureIsRaisedOnceAndFailsOnlyItsOutput) {
  WriteBehind behind(8);
  TestSink failing;
  failing.fail_at = 2;
  TestSink other;
  BehindSink failing_sink(failing, 2, 100, behind);
  BehindSink other_sink(other, 3, 100, behind);
  BufferedWriter failing_writer(failing_sink, 100);
  BufferedWriter other_writer(other_sink, 100);
  int raised = 0;
  std::string other_expected;
  for (int i = 0; i < 200; ++i) {
    try {
      failing_writer.write("0123456789");
    } catch (const ChannelFailure& failure) {
      ++raised;
      EXPECT_STREQ(failure.what(), "links2.txt: cannot write: No space left on device");
    }
    other_writer.write("abcdefghij");
    other_expected += "abcdefghij";
  }
  try {
    failing_writer.flush();
    failing_sink.finish();
  } catch (const ChannelFailure&) {
    ++raised;
  }
  other_writer.flush();
  other_sink.finish();
  EXPECT_EQ(raised, 1);
  std::string first_buffer;
  for (int i = 0; i < 10; ++i) first_buffer += "0123456789";
  EXPECT_EQ(failing.bytes, first_buffer) << "only the first buffer was written";
  EXPECT_EQ(other.bytes, other_expected);
  EXPECT_EQ(behind.take_failed_channel(), 0) << "the take that raised the failure gave it";
}

// The first failure in the order the buffers were written is given once,
// and an output that failed later does not raise its own at a hand-over.
TEST(WriteBehind, TheFirstFailureIsGivenOnce) {
  WriteBehind behind(8);
  TestSink first;
  first.fail_at = 1;
  TestSink second;
  second.fail_at = 1;
  BehindSink first_sink(first, 2, 10, behind);
  BehindSink second_sink(second, 3, 10, behind);
  std::vector<char> buffer(10, 'x');
  ASSERT_TRUE(first_sink.take(buffer, 10));
  ASSERT_TRUE(second_sink.take(buffer, 10));
  behind.wait_written();
  EXPECT_NO_THROW(second_sink.take(buffer, 10)) << "the later failure went first";
  EXPECT_EQ(behind.take_failed_channel(), 2);
  EXPECT_EQ(behind.take_failed_channel(), 0);
  EXPECT_THROW(first_sink.finish(), ChannelFailure);
  EXPECT_THROW(second_sink.finish(), ChannelFailure);
  EXPECT_NO_THROW(second_sink.finish()) << "a failure is raised once";
}

TEST(WriteBehind, FinishWaitsForAWriteUnderWay) {
  WriteBehind behind(8);
  TestSink file;
  file.hold = true;
  BehindSink sink(file, 2, 16, behind);
  BufferedWriter writer(sink, 16);
  writer.write("some bytes");
  writer.flush();
  while (!file.writing) std::this_thread::yield();
  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    sink.finish();
    finished = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished) << "finish returned while the write was under way";
  file.release();
  finisher.join();
  EXPECT_EQ(file.bytes, "some bytes");
}

}  // namespace
}  // namespace linksift

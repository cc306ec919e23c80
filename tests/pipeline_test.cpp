// The pipeline: the bounded queue and the worker, and each stage on a worker
// against the same stage on the caller's thread: the same lines, batches and
// bytes, the same failures at the same place.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
        PieceSource source(capture, 4096);
        LineReader reader(source, 1, "capture", 64 * 1024);
        reader.set_marker(mark_find_starts);
        ScanAhead ahead(reader, lines, 4, rules, HashKey{});
        EXPECT_EQ(batches_of(reader, &ahead, rules), expected)
            << "seed " << seed << ", batches of " << lines << " lines, every item "
            << (rules == LineRules::every_item);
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

}  // namespace
}  // namespace linksift

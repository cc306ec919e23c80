// The cut-outs of mail addresses and links, and the register.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <string>
#include <vector>

#include "analysis.h"
#include "harvest.h"
#include "test_support.h"

namespace linksift {
namespace {

// What the harvesters would take from one line: "E-:addr", "PR-:addr",
// "Home:link", joined by " | ", or "" for nothing.
std::string cut_line(const std::string& raw) {
  LineScan scan;
  scan_markers(raw, scan);
  std::string out;
  const MailAddress mail = cut_mail(raw, scan.at_pos);
  if (!mail.kind.empty()) out += std::string(mail.kind) + ":" + std::string(mail.address);
  const std::string_view link = cut_home(raw, scan.link_pos);
  if (!link.empty()) out += (out.empty() ? "" : " | ") + ("Home:" + std::string(link));
  return out;
}

TEST(CutMail, Table) {
  static const struct {
    const char* line;
    const char* taken;
  } cases[] = {
      {"write to abc@example.org please", "E-:abc@example.org"},
      {"(abc@example.org)", "E-:abc@example.org"},
      {"mailto:abc@example.org", "E-:abc@example.org"},
      {"see /abc@example.org/x", "E-:abc@example.org"},
      {"abc@example.co.uk", "E-:abc@example.co.uk"},
      {"abc@node.region.example.org", "PR-:abc@node.region.example.org"},
      {"DL1ABC@DB0XYZ.#BAY.DEU.EU", ""},  // "#" is not an address character
      {"DL1ABC@DB0XYZ.BAY.DEU.EU", "PR-:DL1ABC@DB0XYZ.BAY.DEU.EU"},
      {"abc@localhost", ""},
      {"abc@example.org,", ""},
      {"abc@example.org.", "E-:abc@example.org."},
      {"<abc@example.org>", ""},
      {"a @b.c", "E-:a @b.c"},
      {"a@ b.c", "E-:a@ b.c"},    // nor the byte after it
      {"x (@y.z", ""},            // a delimiter there stays, and is rejected
      {"x@:y.z", ""},
      {"x@y.z and u@v.w", "E-:u@v.w"},
      {"a.b@c@d", ""},            // no dot after the last "@"
      {"a@b.c@d.e.f.g", "PR-:a@b.c@d.e.f.g"},
      {"ends with @", ""},
      {"@", ""},
      {"@.", "E-:@."},
      {"M\x81ller@example.org", ""},
      {"first_last-1@ex-ample.org", "E-:first_last-1@ex-ample.org"},
      {"tab\tabc@example.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_line(c.line), c.taken) << "line: " << dump(c.line);
}

TEST(CutHome, Table) {
  static const struct {
    const char* line;
    const char* taken;
  } cases[] = {
      {"see http://example.org/page.html for more", "Home:http://example.org/page.html"},
      {"(http://example.org/)", "Home:http://example.org/)"},
      {"Homepage: www.example.org", "Home:www.example.org"},
      {"HTTP://EXAMPLE.ORG/X", "Home:HTTP://EXAMPLE.ORG/X"},
      {"<https://example.org/a>,\tmore", "Home:https://example.org/a>,\tmore"},
      {"see https://example.org/", "Home:https://example.org/"},
      {"https://www.example.org/", "Home:https://www.example.org/"},
      {"mail abc@example.org or www.example.org", "E-:abc@example.org | Home:www.example.org"},
      {"xx http://a", ""},
      {"http:/ /x.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_line(c.line), c.taken) << "line: " << dump(c.line);
}

// The cut itself, from a given start: up to the first space after it, the
// delimiter belonging to neither side.
TEST(CutHome, CutsAtTheFirstSpaceFromTheStart) {
  static const struct {
    const char* line;
    int link_pos;
    const char* link;
  } cases[] = {
      {"a b c", 1, "a"},           // the first of several spaces
      {"abc", 1, "abc"},           // no space: to the line's end
      {" a", 1, ""},               // a space at the start: nothing
      {"a ", 1, "a"},              // a space as the last byte
      {"see x.org/a b", 5, "x.org/a"},
      {"a b", 2, ""},
      {"ab", 2, "b"},              // the line's last byte
      {"ab", 3, ""},               // past the line's end
      {"", 1, ""},
      {"ab", 0, ""},               // no link start
      {"ab", -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_home(c.line, c.link_pos), c.link) << dump(c.line) << " at " << c.link_pos;
  }
  const std::string nul_inside("x.org/\0a\tb\r c", 13);
  EXPECT_EQ(cut_home(nul_inside, 1), std::string("x.org/\0a\tb\r", 11));
}

// Many items, so that the table grows several times, to large tables and
// large blocks of items, made ready ahead on threads or not; every item is
// found afterwards, and no text that differs from one in a byte or in length.
TEST(ItemSet, FindsExactlyTheItemsThroughGrowth) {
  for (const bool make_ahead : {false, true}) {
    SCOPED_TRACE(make_ahead ? "blocks made ahead" : "blocks made when needed");
    ItemSet set(fresh_hash_key(), make_ahead);
    std::vector<std::string> items;
    for (int i = 0; i < 70000; ++i) {
      items.push_back("http://www.example.org/" + std::to_string(i * 7919));
    }
    items.push_back("");
    items.push_back(std::string("nul\0inside", 10));
    // Long items fill the blocks that hold them many times over; the longest
    // there may be, and texts that differ only at their ends.
    for (int i = 0; i < 400; ++i) {
      std::string item(ItemSet::kMaxItem / 2, static_cast<char>('a' + i % 26));
      item.back() = static_cast<char>(i / 26);
      items.push_back(std::to_string(i / 26) + item);
    }
    items.push_back(std::string(ItemSet::kMaxItem, '\xff'));
    for (const std::string& item : items) {
      ASSERT_FALSE(set.contains(item)) << item;
      set.insert(item);
    }
    EXPECT_EQ(set.size(), items.size());
    for (const std::string& item : items) {
      ASSERT_TRUE(set.contains(item)) << item;
      ASSERT_FALSE(set.contains(item + "/")) << item;
      if (!item.empty()) {
        ASSERT_FALSE(set.contains(item.substr(0, item.size() - 1) + "#")) << item;
      }
    }
  }
}

// While a large table moves to its larger one on a thread, the items that
// come meanwhile go to a side table: every item is found at every step, no
// other text is, and each item is visited once. Held moves last until the
// set cannot go on without them, so that the side table grows and each
// move is waited for.
TEST(ItemSet, FindsExactlyTheItemsWhileItsTableMoves) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "moves held" : "moves free");
    ItemSet set(fresh_hash_key(), true, true, held);
    std::vector<std::string> items;
    std::size_t moving_steps = 0;
    for (int i = 0; i < 300000; ++i) {
      items.push_back("http://www.example.org/" + std::to_string(i * 79));
      ASSERT_FALSE(set.contains(items.back())) << i;
      set.insert(items.back());
      ASSERT_TRUE(set.contains(items.back())) << i;
      if (set.moving()) {
        ++moving_steps;
        ASSERT_LE(set.size(), set.table_slots()) << i;
      } else {
        ASSERT_LE(2 * set.size(), set.table_slots()) << i;
      }
      if (i % 4999 == 0) {
        for (std::size_t k = 0; k < items.size(); k += 97) {
          ASSERT_TRUE(set.contains(items[k])) << i << " " << k;
          ASSERT_FALSE(set.contains(items[k] + "#")) << i << " " << k;
        }
      }
      if (i % 49999 == 0 || i == 70000) {
        std::size_t visited = 0;
        set.for_each_item([&](std::uint32_t, std::string_view item) {
          ++visited;
          return set.contains(item);
        });
        ASSERT_EQ(visited, set.size()) << i << (set.moving() ? " moving" : "");
      }
    }
    EXPECT_GT(moving_steps, 0u);
    if (held) {
      EXPECT_GE(moving_steps, 300000u - 65536u);
    }
    for (const std::string& item : items) ASSERT_TRUE(set.contains(item)) << item;
  }
}

// A block made ready ahead is of its size and, when asked, cleared; one for
// which there is no memory raises when it is taken.
TEST(BlockAhead, MadeOnItsThread) {
  BlockAhead cleared(3 << 20, TableBlock::cleared);
  const TableBlock block = cleared.take();
  ASSERT_EQ(block.size(), std::size_t{3} << 20);
  EXPECT_EQ(std::count(block.data(), block.data() + block.size(), '\0'),
            static_cast<std::ptrdiff_t>(block.size()));
  // A block larger than any address space, where sizes have 64 bits; the
  // sanitizers end the program at such a request instead.
  if (kSanitized || sizeof(std::size_t) < 8) return;
  BlockAhead too_large(std::numeric_limits<std::size_t>::max() / 4, TableBlock::uncleared);
  EXPECT_THROW(too_large.take(), std::bad_alloc);
}

// A copy holds exactly the items it took, up to its limits of items and of
// bytes, and no text that differs from one of them in a byte or in length.
TEST(KnownItems, HoldsWhatItCopiedWithinItsLimits) {
  const HashKey key = fresh_hash_key();
  ItemSet set(key, false);
  std::vector<std::string> items;
  for (int i = 0; i < 3000; ++i) items.push_back("www.site" + std::to_string(i) + ".org");
  items.push_back("");
  items.push_back(std::string("nul\0inside", 10));
  items.push_back(std::string(ItemSet::kMaxItem, 'x'));
  for (const std::string& item : items) set.insert(item);
  const auto holds = [&](const KnownItems& known, const std::string& item) {
    return known.contains(item, item_hash(key, item));
  };
  static const struct {
    std::size_t most;
    std::size_t most_bytes;
  } limits[] = {{1 << 20, 1 << 20}, {100, 1 << 20}, {1 << 20, 5000}, {0, 1 << 20}};
  for (const auto& limit : limits) {
    SCOPED_TRACE(std::to_string(limit.most) + " items, " + std::to_string(limit.most_bytes) +
                 " bytes");
    const KnownItems known(set, limit.most, limit.most_bytes);
    std::size_t held = 0;
    for (const std::string& item : items) {
      if (holds(known, item)) ++held;
      EXPECT_FALSE(holds(known, item + "/"));
      if (!item.empty()) {
        EXPECT_FALSE(holds(known, item.substr(0, item.size() - 1) + "#"));
      }
    }
    EXPECT_EQ(held, known.size());
    EXPECT_LE(known.size(), limit.most);
    EXPECT_LE(known.bytes(), limit.most_bytes);
    if (limit.most >= items.size() && limit.most_bytes >= (1 << 20)) {
      EXPECT_EQ(held, items.size());
    } else if (limit.most > 0) {
      EXPECT_GT(held, 0u);
    }
  }
}

// The share copies the items once they have doubled, and again when look-ups
// keep finding items its copy lacks; its copies stay within their room, and
// an older copy is still there to be read.
TEST(SiftShare, CopiesAsTheItemsGrowAndStopsAtItsLimits) {
  const HashKey key = fresh_hash_key();
  SiftShare share(key);
  ItemSet set(key, false);
  const auto holds = [&](const std::string& item) {
    const KnownItems* known = share.known();
    return known != nullptr && known->contains(item, item_hash(key, item));
  };
  const auto add = [&](const std::string& item) {
    set.insert(item);
    share.after_insert(set);
  };
  for (int i = 0; i < 15; ++i) add("a" + std::to_string(i));
  EXPECT_EQ(share.known(), nullptr);
  add("a15");
  const KnownItems* first = share.known();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 16u);
  for (int i = 16; i < 20; ++i) add("a" + std::to_string(i));
  EXPECT_FALSE(holds("a19"));
  for (int i = 0; i < 200 && !holds("a19"); ++i) share.after_found(set);
  EXPECT_TRUE(holds("a19"));
  EXPECT_TRUE(first->contains("a15", item_hash(key, "a15")));
  // Long items: the copies stop once together they would pass their room.
  for (int i = 0; i < 200; ++i) add(std::string(60000, 'b') + std::to_string(i));
  const KnownItems* last = share.known();
  EXPECT_LE(last->bytes(), SiftShare::kMostBytes);
  for (int i = 0; i < 1000; ++i) {
    add("c" + std::to_string(i));
    share.after_found(set);
  }
  EXPECT_EQ(share.known(), last);
}

// The marks of a line that stands alone at the start of its buffer, kept
// in `words`.
LineMarks marks_of(const std::string& line, std::vector<std::uint64_t>& words) {
  const std::size_t blocks = (line.size() + 63) / 64;
  std::string padded = line;
  padded.resize(blocks * 64 + kMarkReach, '\r');
  words.assign(blocks + 1, 0);
  find_start_markers().front()(padded.data(), blocks, words.data());
  return LineMarks{words.data(), 0};
}

// A sifted line leaves out an item that the share's copy holds; a line left
// with no item is one to pass over, a sender or subject line never is.
TEST(SiftLine, PassesOverItemsTheShareHolds) {
  const HashKey key = fresh_hash_key();
  SiftShare share(key);
  ItemSet set(key, false);
  for (const char* item : {"old@host.org", "www.old.org", "OLD@HOST.ORG"}) set.insert(item);
  for (int i = 0; i < 13; ++i) set.insert("filler" + std::to_string(i));
  share.after_insert(set);
  ASSERT_NE(share.known(), nullptr);
  static const struct {
    const char* line;
    bool noted;
    const char* mail;
    const char* home;
  } cases[] = {
      {"mail old@host.org and www.new.org", true, "", "www.new.org"},
      {"mail new@host.org and www.old.org", true, "new@host.org", ""},
      {"mail old@host.org and www.old.org", false, "", ""},
      {"mail Old@host.org", true, "Old@host.org", ""},
      {"see www.old.org/", true, "", "www.old.org/"},
      {"From: old@host.org www.old.org", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = c.line;
    LineNote note;
    std::vector<std::uint64_t> words;
    EXPECT_EQ(sift_line(&share, line, marks_of(line, words), note), c.noted);
    EXPECT_EQ(line.substr(note.mail_start, note.mail_size), c.mail);
    EXPECT_EQ(line.substr(note.home_start, note.home_size), c.home);
  }
}

TEST(SeenRegister, SharedAcrossKindsAndCaseSensitive) {
  MemoryChannels channels;
  channels.files["links.tmp"] = "left over from an earlier run\r\n";
  channels.open_channel(4, "links.tmp", ChannelMode::output);

  SeenRegister seen(channels, fresh_hash_key());
  EXPECT_FALSE(seen.seen_contains("left over from an earlier run"));
  seen.seen_add("abc@example.org");
  seen.seen_add("ABC@example.org");
  seen.seen_add("www.x.org\nline");  // an LF stays inside the item's line
  EXPECT_TRUE(seen.seen_contains("abc@example.org"));
  EXPECT_TRUE(seen.seen_contains("ABC@example.org"));
  EXPECT_FALSE(seen.seen_contains("abc@example.or"));
  EXPECT_TRUE(seen.seen_contains("www.x.org\nline"));
  channels.close_all();
  EXPECT_EQ(channels.files["links.tmp"],
            "abc@example.org\r\nABC@example.org\r\nwww.x.org\nline\r\n");
}

}  // namespace
}  // namespace linksift

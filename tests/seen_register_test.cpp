// The register: its index answers for exactly the items written to its file.

#include <gtest/gtest.h>

#include <string>

#include "seen_register.h"
#include "test_support.h"

namespace linksift {
namespace {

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

// Opened to append, the register's lines are known and stay; a new item
// goes on a line of its own after them.
TEST(SeenRegister, KnownItemsOfAnEarlierRun) {
  static const struct {
    const char* name;
    std::string held;
    std::string after;  // with "new" added
  } cases[] = {
      {"CR LF lines", "a\r\n\r\nb\r\na\r\n", "a\r\n\r\nb\r\na\r\nnew\r\n"},
      {"no line end at the end", "a\r\nb", "a\r\nb\r\nnew\r\n"},
      {"LF lines, one CR", "a\nb\rc\n", "a\nb\rc\nnew\r\n"},
  };
  for (const auto& c : cases) {
    MemoryChannels channels;
    channels.files["links.tmp"] = c.held;
    channels.open_channel(4, "links.tmp", ChannelMode::append);
    SeenRegister seen(channels, fresh_hash_key());
    seen.take_known_items();
    for (const char* known : {"a", "b"}) EXPECT_TRUE(seen.seen_contains(known)) << c.name;
    EXPECT_FALSE(seen.seen_contains("")) << c.name;
    EXPECT_FALSE(seen.seen_contains("new")) << c.name;
    seen.seen_add("new");
    channels.close_all();
    EXPECT_EQ(channels.files["links.tmp"], c.after) << c.name;
  }
}

}  // namespace
}  // namespace linksift

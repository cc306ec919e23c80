// The register: its index answers for exactly the items written to its file.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace linksift

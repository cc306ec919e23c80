// The cut-outs of mail addresses and links.

#include <gtest/gtest.h>

#include <string>

#include "analysis.h"
#include "harvest.h"
#include "test_support.h"

namespace linksift {
namespace {

// The short name of each kind in the tables below.
std::string_view kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::internet_mail: return "E-";
    case ItemKind::radio_mail: return "PR-";
    case ItemKind::web_link: return "Home";
  }
  return "?";
}

// What the harvester would take from one line: "E-:addr", "PR-:addr",
// "Home:link", joined by " | ", or "" for nothing.
std::string cut_line(const std::string& raw) {
  LineScan scan;
  scan_markers(raw, scan);
  std::string out;
  for (const Item& item : {cut_mail(raw, scan.at_pos), cut_home(raw, scan.link_pos)}) {
    if (item.text.empty()) continue;
    if (!out.empty()) out += " | ";
    out += std::string(kind_name(item.kind)) + ":" + std::string(item.text);
  }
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
    const Item item = cut_home(c.line, c.link_pos);
    EXPECT_EQ(item.text, c.link) << dump(c.line) << " at " << c.link_pos;
    EXPECT_TRUE(item.text.empty() || item.kind == ItemKind::web_link) << dump(c.line);
  }
  const std::string nul_inside("x.org/\0a\tb\r c", 13);
  EXPECT_EQ(cut_home(nul_inside, 1).text, std::string("x.org/\0a\tb\r", 11));
}

}  // namespace
}  // namespace linksift

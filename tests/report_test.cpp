// The page frame, the group header and the entries in all three outputs,
// and the page escaper.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "report.h"
#include "test_support.h"

namespace linksift {
namespace {

// Each record composed here, or on the thread that composes them where the
// list and the page are written behind.
struct ReportFixture : ::testing::TestWithParam<bool> {
  MemoryChannels channels;
  MemoryConsole console;
  std::optional<ReportWriter> writer;
  ReportWriter& report = open_and_start();
  MessageContext context;

  ReportWriter& open_and_start() {
    channels.outputs_write_behind = GetParam();
    channels.open_channel(2, "links2.txt", ChannelMode::output);
    channels.open_channel(3, "links2.htm", ChannelMode::output);
    channels.open_channel(4, "links.tmp", ChannelMode::output);
    writer.emplace(channels, console);
    EXPECT_EQ(writer->composes_behind(), GetParam());
    return *writer;
  }
  std::string& list() {
    report.finish_records();
    return channels.files["links2.txt"];
  }
  std::string& page() {
    report.finish_records();
    return channels.files["links2.htm"];
  }
};

INSTANTIATE_TEST_SUITE_P(HereAndOnAThread, ReportFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnAThread" : "Here";
                         });

TEST_P(ReportFixture, FrameIsNineLinesAndTail) {
  report.write_head();
  report.write_tail();
  EXPECT_EQ(page(), std::string(kPageHead) + "</MENU>\r\n</HTML>\r\n");
  EXPECT_EQ(list(), "");
  EXPECT_EQ(console.screen, "");
}

TEST_P(ReportFixture, GroupWithBothEntryKinds) {
  context.from_line = "From: DL1ABC";
  context.subject_line = "Subj: Links";
  // The header comes once per group, with its first item.
  report.compose_mail_item(context, "E-", "abc@example.org");
  report.write_item("abc@example.org");
  report.compose_mail_item(context, "PR-", "DL1ABC@DB0XYZ.BAY.DEU.EU");
  report.write_item("DL1ABC@DB0XYZ.BAY.DEU.EU");
  report.compose_home_item(context, "www.example.org");
  report.write_item("www.example.org");
  report.compose_home_item(context, "HTTPS://example.org/");
  report.write_item("HTTPS://example.org/");

  EXPECT_EQ(console.screen,
            "- From: DL1ABC\r\n  Subj: Links\r\n  E-Mail: abc@example.org\r\n"
            "  PR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU\r\n  Home: www.example.org\r\n"
            "  Home: HTTPS://example.org/\r\n");
  EXPECT_EQ(list(), std::string(79, '-') +
                        "\r\nFrom: DL1ABC\r\nSubj: Links\r\nE-Mail: abc@example.org\r\n"
                        "PR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU\r\nHome: www.example.org\r\n"
                        "Home: HTTPS://example.org/\r\n");
  EXPECT_EQ(page(),
            "<LI>From: DL1ABC<BR>\r\nSubj: Links<BR>\r\n"
            "E-Mail: <A HREF=\"mailto:abc@example.org\">abc@example.org</A><BR>\r\n"
            "PR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU<BR>\r\n"
            "Home: <A HREF=\"http://www.example.org\">www.example.org</A><BR>\r\n"
            "Home: <A HREF=\"HTTPS://example.org/\">HTTPS://example.org/</A><BR>\r\n");
}

TEST_P(ReportFixture, EmptyHeaderLinesStillGiveTheirLines) {
  report.compose_home_item(context, "x.org");
  report.write_item("x.org");
  EXPECT_EQ(console.screen, "- \r\n  \r\n  Home: x.org\r\n");
  EXPECT_EQ(list(), std::string(79, '-') + "\r\n\r\n\r\nHome: x.org\r\n");
  EXPECT_EQ(page(), "<LI><BR>\r\n<BR>\r\nHome: <A HREF=\"http://x.org\">x.org</A><BR>\r\n");
}

TEST_P(ReportFixture, CaptureTextIsOnlyEverTextInThePage) {
  context.from_line = "From: <script>alert(1)</script>";
  context.subject_line = "Subj: \"Gr\x81\xe1" "e\" & <b>\x1b[2J\x7f\t";
  report.compose_home_item(context, "http://x.org/\"><script>&amp;");
  report.write_item("http://x.org/\"><script>&amp;");
  EXPECT_EQ(page(),
            "<LI>From: &lt;script&gt;alert(1)&lt;/script&gt;<BR>\r\n"
            "Subj: &quot;Gr&#252;&#223;e&quot; &amp; &lt;b&gt;&#8592;[2J&#8962;\t<BR>\r\n"
            "Home: <A HREF=\"http://x.org/&quot;&gt;&lt;script&gt;&amp;amp;\">"
            "http://x.org/&quot;&gt;&lt;script&gt;&amp;amp;</A><BR>\r\n");
  // The text list and the screen keep the bytes as read.
  EXPECT_NE(list().find("Subj: \"Gr\x81\xe1" "e\" & <b>\x1b[2J\x7f\t\r\n"), std::string::npos);
  EXPECT_NE(console.screen.find("  Subj: \"Gr\x81\xe1" "e\" & <b>\x1b[2J\x7f\t\r\n"),
            std::string::npos);
  EXPECT_NE(console.screen.find("  Home: http://x.org/\"><script>&amp;\r\n"), std::string::npos);
}

// Records of every kind in groups of one to four, some with bytes the page
// escapes or with line breaks, and now and then one too large for the
// thread, which is then composed here after every record before it.
struct RecordsToGive {
  struct One {
    bool new_group;
    std::string from;
    std::string subject;
    int kind;  // 0 "E-", 1 "PR-", 2 home
    std::string item;
  };
  std::vector<One> records;

  explicit RecordsToGive(std::size_t count) {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < count; ++i) {
      One one;
      one.new_group = i == 0 || random() % 3 == 0;
      one.from = "From: DL" + std::to_string(random() % 100) + (random() % 4 == 0 ? " <&\x81>" : "");
      one.subject = "Subj: " + std::string(random() % 60, 's') + (random() % 5 == 0 ? "a\nb" : "");
      one.kind = static_cast<int>(random() % 3);
      one.item = "www.site" + std::to_string(i) + ".example.org/" +
                 std::string(random() % 200, 'p') + (random() % 6 == 0 ? "?a=1&b=\"\xe1\"" : "");
      if (random() % 500 == 0) one.item += std::string(9000, 'x');
      records.push_back(std::move(one));
    }
  }

  // Gives the first `count` records to the writer, as the harvest does:
  // the register's line is written here unless the writer writes it.
  void give(ReportWriter& report, TextChannels& channels, MessageContext& context,
            std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      compose(report, context, i);
      write(report, channels, i);
    }
  }
  void write(ReportWriter& report, TextChannels& channels, std::size_t i) const {
    if (!report.writes_register_line()) channels.write_line(kRegisterChannel, records[i].item);
    report.write_item(records[i].item);
  }
  void compose(ReportWriter& report, MessageContext& context, std::size_t i) const {
    const One& one = records[i];
    if (one.new_group) {
      context.from_line = one.from;
      context.subject_line = one.subject;
      context.from_shape = item_shape(one.from);
      context.subject_shape = item_shape(one.subject);
      context.group_written = false;
    }
    const ItemShape shape = i % 2 == 0 ? item_shape(one.item) : ItemShape{};
    if (one.kind == 2) {
      report.compose_home_item(context, one.item, shape);
    } else {
      report.compose_mail_item(context, one.kind == 0 ? "E-" : "PR-", one.item, shape);
    }
  }
};

struct Written {
  std::string list;
  std::string page;
  std::string screen;
  std::string seen;
};

void open_outputs(MemoryChannels& channels) {
  channels.open_channel(kListChannel, "links2.txt", ChannelMode::output);
  channels.open_channel(kPageChannel, "links2.htm", ChannelMode::output);
  channels.open_channel(kRegisterChannel, "links.tmp", ChannelMode::output);
}

// Gives `count` of the records, here or on the thread, and lets the writer
// end without being asked to finish when `finish` is false, as a run that
// ends by a stop or a failure does.
Written write_records(const RecordsToGive& given, std::size_t count, bool on_thread, bool finish,
                      bool screen_behind = false) {
  MemoryChannels channels;
  channels.outputs_write_behind = on_thread;
  open_outputs(channels);
  MemoryConsole console;
  console.log_behind = screen_behind;
  {
    ReportWriter report(channels, console);
    EXPECT_EQ(report.composes_behind(), on_thread);
    MessageContext context;
    given.give(report, channels, context, count);
    if (finish) report.finish_records();
  }
  return {channels.files["links2.txt"], channels.files["links2.htm"], console.screen,
          channels.files["links.tmp"]};
}

TEST(ReportOnAThread, TheSameBytesAsHereThroughManyBuffers) {
  const RecordsToGive given(9000);
  for (const std::size_t count : {std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                                  std::size_t{5000}, std::size_t{9000}}) {
    const Written here = write_records(given, count, false, true);
    if (count >= 5000) {
      ASSERT_GT(here.page.size(), 1u << 20) << "the page spans buffers";
    }
    for (const auto& [finish, screen_behind] :
         {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
      SCOPED_TRACE(std::to_string(count) + " records" + (finish ? "" : ", not finished") +
                   (screen_behind ? ", the screen's lines on the thread too" : ""));
      const Written there = write_records(given, count, true, finish, screen_behind);
      // Compared whole, shown by size: the texts run to megabytes.
      EXPECT_TRUE(there.list == here.list) << there.list.size() << " " << here.list.size();
      EXPECT_TRUE(there.page == here.page) << there.page.size() << " " << here.page.size();
      EXPECT_TRUE(there.screen == here.screen);
      EXPECT_TRUE(there.seen == here.seen) << there.seen.size() << " " << here.seen.size();
    }
  }
}

// A failed write of the list is raised once, by a later record or by
// finish_records; the page still gets every record given before the one
// that raised it, and that one too where its page bytes were handed on.
TEST(ReportOnAThread, AFailureOfTheListIsRaisedOnceAndThePageGoesOn) {
  const RecordsToGive given(6000);
  for (const int failing_write : {1, 2, 3, 4}) {
    MemoryChannels channels;
    channels.outputs_write_behind = true;
    open_outputs(channels);
    channels.fail_write("links2.txt", failing_write);
    MemoryConsole console;
    std::size_t done = 0;  // the records given without a failure
    std::string failure;
    {
      ReportWriter report(channels, console);
      MessageContext context;
      try {
        for (; done < given.records.size(); ++done) {
          given.compose(report, context, done);
          given.write(report, channels, done);
        }
        report.finish_records();
      } catch (const ChannelFailure& raised) {
        failure = raised.what();
      }
    }
    SCOPED_TRACE("write " + std::to_string(failing_write));
    EXPECT_EQ(failure, "links2.txt: cannot write: No space left on device");
    ASSERT_LT(done, given.records.size());
    const Written before = write_records(given, done, false, true);
    const Written with_it = write_records(given, done + 1, false, true);
    const std::string& page = channels.files["links2.htm"];
    const std::string& list = channels.files["links2.txt"];
    EXPECT_TRUE(page == before.page || page == with_it.page)
        << page.size() << " " << before.page.size() << " " << with_it.page.size();
    EXPECT_LT(list.size(), with_it.list.size());
    EXPECT_TRUE(with_it.list.compare(0, list.size(), list) == 0) << "the list is a prefix";
  }
}

TEST(LinkTarget, SchemeOnlyWhereMissing) {
  static const struct {
    const char* link;
    const char* target;
  } cases[] = {
      {"http://a.org", "http://a.org"},   {"HTTPS://a.org", "HTTPS://a.org"},
      {"www.a.org", "http://www.a.org"},  {"WWW.A.ORG", "http://WWW.A.ORG"},
      {"hTtP://a.org", "hTtP://a.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_target(c.link), c.target) << c.link;
}

// The references written out from the code page 437 chart: the control
// bytes, DEL and a few of the high half; TAB, LF, CR and the printable bytes
// stay as they are.
TEST(AppendPageText, BytesAsTheReferencesOfTheirGlyphs) {
  static const struct {
    unsigned char byte;
    const char* page;
  } cases[] = {
      {0x01, "&#9786;"}, {0x02, "&#9787;"}, {0x03, "&#9829;"}, {0x04, "&#9830;"},
      {0x05, "&#9827;"}, {0x06, "&#9824;"}, {0x07, "&#8226;"}, {0x08, "&#9688;"},
      {0x0B, "&#9794;"}, {0x0C, "&#9792;"}, {0x0E, "&#9835;"}, {0x0F, "&#9788;"},
      {0x10, "&#9658;"}, {0x11, "&#9668;"}, {0x12, "&#8597;"}, {0x13, "&#8252;"},
      {0x14, "&#182;"},  {0x15, "&#167;"},  {0x16, "&#9644;"}, {0x17, "&#8616;"},
      {0x18, "&#8593;"}, {0x19, "&#8595;"}, {0x1A, "&#8594;"}, {0x1B, "&#8592;"},
      {0x1C, "&#8735;"}, {0x1D, "&#8596;"}, {0x1E, "&#9650;"}, {0x1F, "&#9660;"},
      {0x7F, "&#8962;"}, {0x80, "&#199;"},  {0x81, "&#252;"},  {0xB0, "&#9617;"},
      {0xE1, "&#223;"},  {0xFF, "&#160;"},
      {'\t', "\t"},      {'\n', "\n"},      {'\r', "\r"},      {' ', " "},
      {'~', "~"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_page_text(out, std::string("a") + static_cast<char>(c.byte) + "b");
    EXPECT_EQ(out, std::string("a") + c.page + "b") << "byte " << int(c.byte);
  }
}

// The page text of `text` by the rule read plainly.
std::string plain_page_text(const std::string& text) {
  std::string expected;
  for (unsigned char b : text) {
    if (b == '&') expected += "&amp;";
    else if (b == '<') expected += "&lt;";
    else if (b == '>') expected += "&gt;";
    else if (b == '"') expected += "&quot;";
    else if (b >= 0x7F || (b < 0x20 && b != 0 && b != '\t' && b != '\n' && b != '\r'))
      expected += "&#" + std::to_string(cp437_code_point(b)) + ";";
    else expected += static_cast<char>(b);
  }
  return expected;
}

// Every byte value at every place of a block, against the rule read plainly:
// the vector path and the byte path give the same page text.
TEST(AppendPageText, EveryByteAtEveryPosition) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t offset = 0; offset < 40; ++offset) {
    const std::string text = std::string(offset, 'x') + all + std::string(offset, 'y');
    std::string out = "kept ";
    append_page_text(out, text);
    ASSERT_EQ(out, "kept " + plain_page_text(text)) << "offset " << offset;
  }
}

// Texts of every length up to three blocks, with one or two bytes to escape
// at every place: the last bytes of a text, fewer than a block, are looked at
// apart from the blocks before them.
TEST(AppendPageText, EveryPlaceOfShortTexts) {
  for (std::size_t size = 0; size <= 48; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const char special : {'&', '\x01', '\x7f', '\xff', '"', '\t', '\0'}) {
        std::string text(size, 'a');
        if (at < size) text[at] = special;
        if (at + 3 < size) text[at + 3] = '<';
        std::string out;
        append_page_text(out, text);
        ASSERT_EQ(out, plain_page_text(text)) << "size " << size << ", at " << at;
      }
    }
  }
}

// The shape of an item says what the page escaper and the line breaks would
// find: texts of every length up to three blocks with one byte of each kind
// at every place.
TEST(ItemShape, WhatThePageAndTheLineBreaksWouldFind) {
  for (std::size_t size = 0; size <= 48; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const char special : {'&', '<', '"', '\x01', '\x7f', '\x80', '\xff', '\t', '\r', '\n'}) {
        std::string text(size, 'a');
        if (at < size) text[at] = special;
        const ItemShape shape = item_shape(text);
        std::string page;
        append_page_text(page, text);
        EXPECT_EQ(shape.page_plain, page == text) << dump(text);
        EXPECT_EQ(shape.unbroken, text.find_first_of("\r\n") == std::string::npos) << dump(text);
      }
    }
  }
}

// A record composed with the item's shape is the record composed without.
TEST(ItemShape, ARecordWithTheShapeIsTheRecordWithout) {
  const std::string items[] = {"www.example.org", "http://x.org/?a=1&b=\"2\"",
                               "www.gr\x81\xe1" "e.de", "www.a\nb.org", "abc@example.org"};
  for (const std::string& item : items) {
    std::string outputs[2];
    for (int with_shape = 0; with_shape < 2; ++with_shape) {
      MemoryChannels channels;
      MemoryConsole console;
      ReportWriter report(channels, console);
      MessageContext context;
      context.from_line = "From: DL1ABC";
      channels.open_channel(2, "links2.txt", ChannelMode::output);
      channels.open_channel(3, "links2.htm", ChannelMode::output);
      const ItemShape shape = with_shape ? item_shape(item) : ItemShape{};
      report.compose_home_item(context, item, shape);
      report.write_item(item);
      report.compose_mail_item(context, "E-", item, shape);
      report.write_item(item);
      outputs[with_shape] =
          channels.files["links2.txt"] + channels.files["links2.htm"] + console.screen;
    }
    EXPECT_EQ(outputs[1], outputs[0]) << dump(item);
  }
}

}  // namespace
}  // namespace linksift

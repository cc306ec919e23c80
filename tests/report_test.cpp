// The page frame, the group header and the entries in all three outputs,
// and the page escaper.

#include <gtest/gtest.h>

#include "report.h"
#include "test_support.h"

namespace linksift {
namespace {

struct ReportFixture : ::testing::Test {
  MemoryChannels channels;
  MemoryConsole console;
  ReportWriter report{channels, console};
  MessageContext context;

  void SetUp() override { open_outputs(); }
  // Opens the list and the page, emptied.
  void open_outputs() {
    channels.open_channel(2, "links2.txt", ChannelMode::output);
    channels.open_channel(3, "links2.htm", ChannelMode::output);
  }
  // Closes them, which writes what waits in their buffers.
  void close_outputs() { channels.close_all(); }
  std::string& list() { return channels.files["links2.txt"]; }
  std::string& page() { return channels.files["links2.htm"]; }
};

TEST_F(ReportFixture, FrameIsNineLinesAndTail) {
  report.write_head();
  report.write_tail();
  close_outputs();
  EXPECT_EQ(page(), std::string(kPageHead) + "</MENU>\r\n</HTML>\r\n");
  EXPECT_EQ(list(), "");
  EXPECT_EQ(console.screen, "");
}

TEST_F(ReportFixture, GroupWithBothEntryKinds) {
  context.from_line = "From: DL1ABC";
  context.subject_line = "Subj: Links";
  // The header comes once per group, with its first item.
  report.compose_item(context, {ItemKind::internet_mail, "abc@example.org"});
  report.write_item();
  report.compose_item(context, {ItemKind::radio_mail, "DL1ABC@DB0XYZ.BAY.DEU.EU"});
  report.write_item();
  report.compose_item(context, {ItemKind::web_link, "www.example.org"});
  report.write_item();
  report.compose_item(context, {ItemKind::web_link, "HTTPS://example.org/"});
  report.write_item();
  close_outputs();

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

TEST_F(ReportFixture, EmptyHeaderLinesStillGiveTheirLines) {
  report.compose_item(context, {ItemKind::web_link, "x.org"});
  report.write_item();
  close_outputs();
  EXPECT_EQ(console.screen, "- \r\n  \r\n  Home: x.org\r\n");
  EXPECT_EQ(list(), std::string(79, '-') + "\r\n\r\n\r\nHome: x.org\r\n");
  EXPECT_EQ(page(), "<LI><BR>\r\n<BR>\r\nHome: <A HREF=\"http://x.org\">x.org</A><BR>\r\n");
}

TEST_F(ReportFixture, CaptureTextIsOnlyEverTextInThePage) {
  context.from_line = "From: <script>alert(1)</script>";
  context.subject_line = "Subj: \"Gr\x81\xe1" "e\" & <b>\x1b[2J\x7f\t";
  report.compose_item(context, {ItemKind::web_link, "http://x.org/\"><script>&amp;"});
  report.write_item();
  close_outputs();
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

// Each kind's entry in the page, with bytes to escape in the item: the
// space reserved for an entry is counted by the code that fills it.
TEST_F(ReportFixture, EachPageFormEscapesItsItem) {
  static const struct {
    ItemKind kind;
    const char* item;
    const char* page_line;
  } cases[] = {
      {ItemKind::internet_mail, "a&b@x.org",
       "E-Mail: <A HREF=\"mailto:a&amp;b@x.org\">a&amp;b@x.org</A><BR>\r\n"},
      {ItemKind::radio_mail, "<b>@x.y.z.\x81", "PR-Mail: &lt;b&gt;@x.y.z.&#252;<BR>\r\n"},
      {ItemKind::web_link, "www.\"x\".org",
       "Home: <A HREF=\"http://www.&quot;x&quot;.org\">www.&quot;x&quot;.org</A><BR>\r\n"},
      {ItemKind::web_link, "Http://\x01",
       "Home: <A HREF=\"Http://&#9786;\">Http://&#9786;</A><BR>\r\n"},
  };
  context.group_written = true;
  for (const auto& c : cases) {
    report.compose_item(context, {c.kind, c.item});
    report.write_item();
    close_outputs();
    EXPECT_EQ(page(), c.page_line) << dump(c.item);
    EXPECT_EQ(list(), std::string(kind_row(c.kind).label) + c.item + "\r\n") << dump(c.item);
    open_outputs();  // empty again for the next case
  }
}

// The list in UTF-8 or with the capture's bytes, and the page decoding the
// capture's set, for a record with a header and an item of each page form.
TEST(ReportWriterSets, ListAndPageOfEachSet) {
  static const struct {
    const char* name;
    Encoding encoding;
    bool list_in_utf8;
    const char* subject;
    const char* item;
    const char* list_subject;
    const char* list_item;
    const char* page_subject;
    const char* page_item;
  } cases[] = {
      {"code page 437 as before", Encoding::cp437, false, "Subj: f\x81r", "x@m\x81nchen.de",
       "Subj: f\x81r", "x@m\x81nchen.de", "Subj: f&#252;r", "x@m&#252;nchen.de"},
      {"code page 437 to UTF-8", Encoding::cp437, true, "Subj: f\x81r", "x@m\x81nchen.de",
       "Subj: f\xc3\xbcr", "x@m\xc3\xbcnchen.de", "Subj: f&#252;r", "x@m&#252;nchen.de"},
      {"cp1252 as bytes", Encoding::cp1252, false, "Subj: \x80 \x81", "x@\xe4.de",
       "Subj: \x80 \x81", "x@\xe4.de", "Subj: &#8364; &#65533;", "x@&#228;.de"},
      {"cp1252 to UTF-8", Encoding::cp1252, true, "Subj: \x80 \x81", "x@\xe4.de",
       "Subj: \xe2\x82\xac \xef\xbf\xbd", "x@\xc3\xa4.de", "Subj: &#8364; &#65533;",
       "x@&#228;.de"},
      {"UTF-8 as bytes", Encoding::utf8, false, "Subj: f\xc3\xbcr \xc3", "x@\xf0\x9f\x93\xbb.de",
       "Subj: f\xc3\xbcr \xc3", "x@\xf0\x9f\x93\xbb.de", "Subj: f&#252;r &#65533;",
       "x@&#128251;.de"},
      {"UTF-8 to UTF-8", Encoding::utf8, true, "Subj: f\xc3\xbcr \xc3", "x@\xe2\x82.de",
       "Subj: f\xc3\xbcr \xef\xbf\xbd", "x@\xef\xbf\xbd.de", "Subj: f&#252;r &#65533;",
       "x@&#65533;.de"},
      {"ASCII alike in all", Encoding::latin1, true, "Subj: plain", "x@y.de", "Subj: plain",
       "x@y.de", "Subj: plain", "x@y.de"},
  };
  for (const auto& c : cases) {
    MemoryChannels channels;
    MemoryConsole console;
    channels.open_channel(2, "links2.txt", ChannelMode::output);
    channels.open_channel(3, "links2.htm", ChannelMode::output);
    ReportWriter report(channels, console, c.encoding, c.list_in_utf8);
    MessageContext context;
    context.from_line = "From: DL1ABC";
    context.subject_line = c.subject;
    for (ItemKind kind : {ItemKind::internet_mail, ItemKind::radio_mail}) {
      report.compose_item(context, {kind, c.item});
      report.write_item();
    }
    channels.close_all();
    const std::string label_e(kind_row(ItemKind::internet_mail).label);
    const std::string label_pr(kind_row(ItemKind::radio_mail).label);
    EXPECT_EQ(dump(channels.files["links2.txt"]),
              dump(std::string(79, '-') + "\r\nFrom: DL1ABC\r\n" + c.list_subject + "\r\n" +
                   label_e + c.list_item + "\r\n" + label_pr + c.list_item + "\r\n"))
        << c.name;
    EXPECT_EQ(channels.files["links2.htm"],
              std::string("<LI>From: DL1ABC<BR>\r\n") + c.page_subject + "<BR>\r\n" + label_e +
                  "<A HREF=\"mailto:" + c.page_item + "\">" + c.page_item + "</A><BR>\r\n" +
                  label_pr + c.page_item + "<BR>\r\n")
        << c.name;
    // The screen's form is the console's: the report hands it the bytes.
    EXPECT_NE(console.screen.find(std::string("  ") + c.subject + "\r\n"), std::string::npos)
        << c.name;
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

// Each set's characters as references; in UTF-8 a sequence is decoded
// wherever it stands against the blocks the escaper looks at, and each
// ill-formed subpart is one &#65533;.
TEST(AppendPageText, CharactersOfEachSet) {
  static const struct {
    Encoding encoding;
    const char* text;
    const char* page;
  } cases[] = {
      {Encoding::cp850, "\x9b\xd5\x01", "&#248;&#305;&#9786;"},
      {Encoding::cp1252, "\x80\x8d\x9f<", "&#8364;&#65533;&#376;&lt;"},
      {Encoding::latin1, "\xe4\x85\x7f", "&#228;&#65533;&#8962;"},
      {Encoding::utf8, "\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xbb&", "&#252;&#8364;&#128251;&amp;"},
      {Encoding::utf8, "\xc2\x85\x1b", "&#65533;&#8592;"},  // C1 and ESC
      {Encoding::utf8, "\xe2\x82<\xed\xa0\x80\xc3", "&#65533;&lt;&#65533;&#65533;&#65533;&#65533;"},
  };
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      std::string out;
      append_page_text(out, std::string(offset, 'x') + c.text + "y", c.encoding);
      ASSERT_EQ(out, std::string(offset, 'x') + c.page + "y")
          << "set " << int(c.encoding) << ", offset " << offset << ": " << dump(c.text);
    }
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

}  // namespace
}  // namespace linksift

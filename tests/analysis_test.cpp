// The marker scan and the header classifier, as tables of lines and what
// they give.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "analysis.h"
#include "test_support.h"

namespace linksift {
namespace {

LineScan scan_line(const std::string& raw, MessageContext& context) {
  LineScan scan;
  scan_markers(raw, scan, context);
  classify_header(raw, scan, context);
  return scan;
}

TEST(ScanMarkers, Table) {
  static const struct {
    const char* line;
    const char* scan;
  } cases[] = {
      {"", "text markers=0 at=0 link=0"},
      // A window is taken only when two more characters follow it.
      {"xx http://a", "text markers=0 at=0 link=0"},
      {"xx http://ab", "text markers=0 at=0 link=4"},
      {"https://a", "text markers=0 at=0 link=0"},
      {"https://ab", "text markers=0 at=0 link=1"},
      {"www.", "text markers=0 at=0 link=0"},
      {"www.a", "text markers=0 at=0 link=0"},
      {"www.ab", "text markers=0 at=0 link=1"},
      {"@", "text markers=0 at=1 link=0"},
      // The last link start wins over "www." and over earlier starts.
      {"www.example.org and http://example.net/", "text markers=0 at=0 link=21"},
      {"http://example.net/ and www.example.org", "text markers=0 at=0 link=1"},
      {"see www.example.org now", "text markers=0 at=0 link=5"},
      {"www.a.org www.b.org", "text markers=0 at=0 link=1"},
      {"http://a.org http://b.org", "text markers=0 at=0 link=14"},
      {"http://a.org https://b.org", "text markers=0 at=0 link=14"},
      {"https://www.example.org/", "text markers=0 at=0 link=1"},
      {"HtTp://MiXeD.org", "text markers=0 at=0 link=1"},
      {"a@b c@d", "text markers=0 at=6 link=0"},
      // List lines: exactly three markers.
      {"ABC > XYZ 12 Lines 1200 Bytes xx", "skip markers=3 at=0 link=0"},
      {"ABC > XYZ 12 Lines 1200 Bytes ", "text markers=2 at=0 link=0"},
      {"ABC > XYZ 12 Lines 1200 Bytes x", "text markers=2 at=0 link=0"},
      {"A > B > C 1 lines 2 bytes xx", "text markers=4 at=0 link=0"},
      {"A > B 1 lines xx", "text markers=2 at=0 link=0"},
      // Overlapping occurrences count each.
      {"x > > > yy", "skip markers=3 at=0 link=0"},
      {"1 > DL1AB 30 lines 1200 bytes www.example.org", "skip markers=3 at=0 link=31"},
  };
  for (const auto& c : cases) {
    MessageContext context;
    context.group_written = true;
    const LineScan scan = scan_line(c.line, context);
    EXPECT_EQ(scan.to_string(), c.scan) << "line: " << c.line;
    EXPECT_EQ(context.group_written, !scan.skip_line) << "line: " << c.line;
  }
}

// The marker rules read as plainly as they are stated: every position, every
// window, in ascending order.
LineScan reference_scan(std::string_view upper) {
  LineScan scan;
  const int length = static_cast<int>(upper.size());
  auto window = [&](int position, std::string_view word) {
    const int n = static_cast<int>(word.size());
    return position < length - n && upper.substr(position - 1, n) == word;
  };
  for (int i = 1; i <= length; ++i) {
    if (window(i, " > ")) ++scan.marker_count;
    if (window(i, " LINES ")) ++scan.marker_count;
    if (window(i, " BYTES ")) ++scan.marker_count;
    if (upper[i - 1] == '@') scan.at_pos = i;
    if (window(i, "HTTP://")) scan.link_pos = i;
    if (window(i, "HTTPS://")) scan.link_pos = i;
    if (window(i, "WWW.") && scan.link_pos == 0) scan.link_pos = i;
  }
  scan.skip_line = scan.marker_count == 3;
  return scan;
}

TEST(ScanMarkers, AgreesWithReference) {
  static const char* const kPieces[] = {
      " > ", " LINES ", " BYTES ", "@", "HTTP://", "HTTPS://", "WWW.", "W", ":", "/",
      " ",   "x",       "L",       "B", "Y",       "I",        ">",    ".", "\x81", "HTTP:/",
      // Other letter cases, and bytes that differ from a sought one only in
      // the case bit without being letters.
      " lines ", " Bytes ", "http://", "hTtPs://", "www.", "w", "l", "`", "\x1a", "\xd7",
  };
  std::mt19937 random(1200);
  for (int round = 0; round < 50000; ++round) {
    std::string line;
    const int pieces = static_cast<int>(random() % 30);
    for (int i = 0; i < pieces; ++i) line += kPieces[random() % (sizeof kPieces / sizeof *kPieces)];
    MessageContext context;
    LineScan scan;
    scan_markers(line, scan, context);
    Text upper;
    upper_into(line, upper);
    ASSERT_EQ(scan.to_string(), reference_scan(upper).to_string()) << dump(line);
  }
}

TEST(ClassifyHeader, Prefixes) {
  static const struct {
    const char* line;
    bool skipped;
    const char* from;
    const char* subject;
  } cases[] = {
      {"Subj: hello", true, "", "Subj: hello"},
      {"SUBJ: ", true, "", "SUBJ: "},
      {"From: DL1ABC @ DB0XYZ", true, "From: DL1ABC @ DB0XYZ", ""},
      {" de DB0ABC", true, "", ""},
      {"TO  : DL1ABC", true, "", ""},
      {"To:   DL1ABC", true, "", ""},
      {" to ALL", true, "", ""},
      {"BID : 1234_DB0XYZ", true, "", ""},
      {"Read: DL1ABC", true, "", ""},
      {"Sent: 22.12.26", true, "", ""},
      {"Path: DB0XYZ!DB0ABC", true, "", ""},
      // Near misses are ordinary lines.
      {"SUBJ:hello", false, "", ""},
      {"SUBJ ", false, "", ""},
      {"de DB0ABC", false, "", ""},
      {"To: ABC", false, "", ""},
      {"TO : ABC", false, "", ""},
      {"TO", false, "", ""},
      {" FROM: X", false, "", ""},
      {"BID: 1", false, "", ""},
  };
  for (const auto& c : cases) {
    MessageContext context;
    context.group_written = true;
    const LineScan scan = scan_line(c.line, context);
    EXPECT_EQ(scan.skip_line, c.skipped) << "line: " << c.line;
    EXPECT_EQ(context.from_line, c.from) << "line: " << c.line;
    EXPECT_EQ(context.subject_line, c.subject) << "line: " << c.line;
    const bool restarts = *c.from != '\0' || *c.subject != '\0';
    EXPECT_EQ(context.group_written, !restarts) << "line: " << c.line;
  }
}

TEST(ClassifyHeader, EachFieldKeepsItsLineAcrossMessages) {
  MessageContext context;
  scan_line("From: DL1ABC", context);
  scan_line("Subj: first", context);
  scan_line("Subj: second, without a sender line", context);
  EXPECT_EQ(context.from_line, "From: DL1ABC");
  EXPECT_EQ(context.subject_line, "Subj: second, without a sender line");
}

}  // namespace
}  // namespace linksift

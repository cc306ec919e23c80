// The marker scan, the header classifier and the analysis of a whole line,
// as tables of lines and what they give.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis.h"
#include "every_item.h"
#include "test_support.h"

namespace linksift {
namespace {

// Both analyses of one line taken into the message, as a run takes each
// line that may hold something.
LineScan analyse_line(std::string_view raw_line, MessageContext& context) {
  LineScan scan;
  scan_markers(raw_line, LineMarks{}, scan);
  scan.skip_line =
      take_into_message(raw_line, classify_header(raw_line), scan.list_line(), context);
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
    const LineScan scan = analyse_line(c.line, context);
    EXPECT_EQ(scan.to_string(), c.scan) << "line: " << c.line;
    EXPECT_EQ(context.group_written, !scan.skip_line) << "line: " << c.line;
  }
}

// The marker rules read as plainly as they are stated: every position, every
// window, in ascending order. Whether the line is skipped is not the scan's
// to say.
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
    LineScan scan;
    scan_markers(line, scan);
    Text upper;
    for (char b : line) upper += upper_byte(b);
    ASSERT_EQ(scan.to_string(), reference_scan(upper).to_string()) << dump(line);
  }
}

// A line without marks is marked in pieces: each find, at every position of
// a line long enough for several pieces, and cut short by the line's end.
TEST(ScanMarkers, LongLineWithoutMarksAgreesWithReference) {
  static const char* const kFinds[] = {" > ", " Lines ", " BYTES ", "@", "http://", "HTTPS://",
                                       "www."};
  for (const char* find : kFinds) {
    for (std::size_t at = 0; at < 2200; ++at) {
      std::string line(2200, 'x');
      line.replace(at, std::string_view(find).size(), find);
      line.resize(std::min<std::size_t>(line.size(), 2200));
      LineScan scan;
      scan_markers(line, scan);
      Text upper;
      for (char b : line) upper += upper_byte(b);
      ASSERT_EQ(scan.to_string(), reference_scan(upper).to_string()) << find << " at " << at;
    }
  }
}

// Lines one after the other in one buffer, as the line reader holds them,
// marked block by block: the scan of only the marked positions must find
// what the reference finds, wherever a line starts and ends in the blocks.
// A line taken to have no candidates must hold nothing to find by either
// rules and be no header that changes the message.
TEST(ScanMarkers, MarkedLinesAgreeWithReference) {
  static const char* const kPieces[] = {
      " > ", " LINES ", " BYTES ", "@", "HTTP://", "HTTPS://", "WWW.", "W", ":", "/",  " ",
      "x",   "L",       "B",       "Y", "I",       "hTtPs://", "www.", "w", "l", " li", " bY",
      "S",   "s",       "T",       "o", "F",       "r",        "D",    "E", "e", "P",   "A",
  };
  // Line starts near and at each header prefix.
  static const char* const kStarts[] = {
      "",      "SUBJ: ", "Subj:", "FROM: ", "from ", " DE ", " de", " TO ", " to",  "TO  : ",
      "To:   ", "tO", "BID : ", "bi", "READ: ", "re", "SENT: ", "Se", "PATH: ", "pa", "Sa", " x",
      "SUBJECT: ", "Subject: ", "R:1", "r:2",
  };
  std::mt19937 random(1201);
  int passed_over = 0;
  for (int round = 0; round < 300; ++round) {
    std::string buffer;
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // start, size
    while (buffer.size() < 2000) {
      const std::size_t start = buffer.size();
      if (round % 2 == 1) buffer += kStarts[random() % (sizeof kStarts / sizeof *kStarts)];
      const int pieces = static_cast<int>(random() % (round % 3 == 0 ? 60 : 12));
      for (int i = 0; i < pieces; ++i) buffer += kPieces[random() % (sizeof kPieces / sizeof *kPieces)];
      lines.emplace_back(start, buffer.size() - start);
      buffer += '\r';
    }
    // Whole blocks, and the reach of a marker past them, of bytes that would
    // be finds if they were part of a line.
    const std::size_t blocks = (buffer.size() + 63) / 64;
    std::string padded = buffer;
    while (padded.size() < blocks * 64 + kMarkReach) padded += "www";
    std::vector<std::uint64_t> words(blocks + 1);
    mark_find_starts(padded.data(), blocks, words.data());
    for (const auto& [start, size] : lines) {
      const std::string_view line(buffer.data() + start, size);
      LineScan scan;
      scan_markers(line, LineMarks{words.data(), start}, scan);
      Text upper;
      for (char b : line) upper += upper_byte(b);
      ASSERT_EQ(scan.to_string(), reference_scan(upper).to_string()) << dump(line);
      if (line_has_no_candidates(line, LineMarks{words.data(), start})) {
        ++passed_over;
        ASSERT_EQ(scan.to_string(), LineScan{}.to_string()) << dump(line);
        ASSERT_EQ(static_cast<int>(classify_header(line)), static_cast<int>(Header::none))
            << dump(line);
        // Nor does it hold an item, or change the message, by the rules of
        // every item.
        const Header header = classify_header(line, LineRules::every_item);
        ASSERT_TRUE(header == Header::none || header == Header::other) << dump(line);
        std::vector<LineItem> items;
        find_every_item(line, items);
        ASSERT_TRUE(items.empty()) << dump(line);
      }
    }
  }
  EXPECT_GT(passed_over, 1000);
}

TEST(ClassifyHeader, Prefixes) {
  static const struct {
    const char* line;
    Header header;
  } cases[] = {
      {"Subj: hello", Header::subject},
      {"SUBJ: ", Header::subject},
      {"From: DL1ABC @ DB0XYZ", Header::sender},
      {" de DB0ABC", Header::other},
      {"TO  : DL1ABC", Header::other},
      {"To:   DL1ABC", Header::other},
      {" to ALL", Header::other},
      {"BID : 1234_DB0XYZ", Header::other},
      {"Read: DL1ABC", Header::other},
      {"Sent: 22.12.26", Header::other},
      {"Path: DB0XYZ!DB0ABC", Header::other},
      // Near misses are ordinary lines.
      {"SUBJ:hello", Header::none},
      {"SUBJ ", Header::none},
      {"de DB0ABC", Header::none},
      {"To: ABC", Header::none},
      {"TO : ABC", Header::none},
      {"TO", Header::none},
      {" FROM: X", Header::none},
      {"BID: 1", Header::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(classify_header(c.line)), static_cast<int>(c.header))
        << "line: " << c.line;
  }
}

// A run that takes every item knows two more headers: a forwarding line
// and "SUBJECT: "; the others are read alike.
TEST(ClassifyHeader, EveryItemRules) {
  static const struct {
    const char* line;
    Header own;
    Header every_item;
  } cases[] = {
      {"R:261219/1802Z 33210@DB0MUE.#BAY.DEU.EU", Header::none, Header::other},
      {"r:0", Header::none, Header::other},
      {"R:", Header::none, Header::none},
      {"R:x 1", Header::none, Header::none},
      {"R: 261219", Header::none, Header::none},
      {" R:261219", Header::none, Header::none},
      {"RE:1", Header::none, Header::none},
      {"SUBJECT: hello www.example.org", Header::none, Header::subject},
      {"Subject: ", Header::none, Header::subject},
      {"SUBJECT:hello", Header::none, Header::none},
      {"SUBJECT", Header::none, Header::none},
      {"Subj: hello", Header::subject, Header::subject},
      {"From: DL1ABC", Header::sender, Header::sender},
      {"Path: DB0XYZ", Header::other, Header::other},
      {"plain text", Header::none, Header::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(classify_header(c.line, LineRules::one_of_each)),
              static_cast<int>(c.own))
        << "line: " << c.line;
    EXPECT_EQ(static_cast<int>(classify_header(c.line, LineRules::every_item)),
              static_cast<int>(c.every_item))
        << "line: " << c.line;
  }
}

// What a line does to the message: headers and list lines are skipped, the
// sender and subject lines are kept as read, and they and list lines start a
// new group. The scan's findings stay on a skipped line.
TEST(AnalyseLine, SkipsAndStartsGroups) {
  static const struct {
    const char* line;
    const char* scan;
    const char* from;
    const char* subject;
    bool new_group;
  } cases[] = {
      {"Subj: see www.example.org", "skip markers=0 at=0 link=11", "", "Subj: see www.example.org",
       true},
      {"FROM: DL1ABC@DB0XYZ.BAY.DEU.EU", "skip markers=0 at=13 link=0",
       "FROM: DL1ABC@DB0XYZ.BAY.DEU.EU", "", true},
      {"BID : 1234_DB0XYZ", "skip markers=0 at=0 link=0", "", "", false},
      {"1 > DL1AB 30 lines 1200 bytes xx", "skip markers=3 at=0 link=0", "", "", true},
      {"Subj: 1 > DL1AB 30 lines 1200 bytes xx", "skip markers=3 at=0 link=0", "",
       "Subj: 1 > DL1AB 30 lines 1200 bytes xx", true},
      {"Path: 1 > 2 > 3 > 4 lines", "skip markers=3 at=0 link=0", "", "", true},
      {"mail abc@example.org", "text markers=0 at=9 link=0", "", "", false},
  };
  for (const auto& c : cases) {
    MessageContext context;
    context.group_written = true;
    EXPECT_EQ(analyse_line(c.line, context).to_string(), c.scan) << "line: " << c.line;
    EXPECT_EQ(context.from_line, c.from) << "line: " << c.line;
    EXPECT_EQ(context.subject_line, c.subject) << "line: " << c.line;
    EXPECT_EQ(context.group_written, !c.new_group) << "line: " << c.line;
  }
}

TEST(AnalyseLine, EachFieldKeepsItsLineAcrossMessages) {
  MessageContext context;
  analyse_line("From: DL1ABC", context);
  analyse_line("Subj: first", context);
  analyse_line("Subj: second, without a sender line", context);
  analyse_line("plain text", context);
  EXPECT_EQ(context.from_line, "From: DL1ABC");
  EXPECT_EQ(context.subject_line, "Subj: second, without a sender line");
}

}  // namespace
}  // namespace linksift

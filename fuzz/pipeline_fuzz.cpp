// Fuzz target: the whole run in memory over any capture, and the properties
// that the four outputs must have together; a broken one calls abort().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "channels.h"
#include "driver.h"
#include "item_kind.h"
#include "report.h"
#include "test_support.h"
#include "text.h"

namespace linksift {
namespace {

constexpr std::string_view kCapture = "links.txt";
constexpr std::string_view kEnd = "ok\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDashes =
    "-------------------------------------------------------------------------------";
constexpr std::string_view kTooLongPrefix = "links.txt: cannot read line ";
// The reason names the line ends in force, which the capture decides.
constexpr std::string_view kTooLongReason = ": the line is longer than 32767 bytes (";

[[noreturn]] void violated(const char* property, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n", property);
  if (!detail.empty()) {
    const std::string shown = dump(detail.substr(0, 400));
    std::fprintf(stderr, "  at: %s\n", shown.c_str());
  }
  std::abort();
}

void require(bool holds, const char* property, std::string_view detail = {}) {
  if (!holds) violated(property, detail);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---------------------------------------------------------------------------
// Reading the page back

struct Entry {
  ItemKind kind;
  Text item;
};

struct Group {
  Text from;
  Text subject;
  std::vector<Entry> entries;
};

struct Page {
  std::vector<Group> groups;
  bool complete = false;  // the page ends with its tail
};

// A byte the page writes as the reference of its glyph: a control byte
// other than NUL, TAB, LF and CR, and 0x7F to 0xFF.
bool written_as_glyph(unsigned char b) {
  return b >= 0x7F || (b < 0x20 && b != 0 && b != '\t' && b != '\n' && b != '\r');
}

// The byte of each glyph that the page writes as a reference, by code point.
const std::map<char32_t, unsigned char>& glyph_bytes() {
  static const std::map<char32_t, unsigned char> table = [] {
    std::map<char32_t, unsigned char> t;
    for (unsigned b = 0; b <= 0xFF; ++b) {
      if (written_as_glyph(static_cast<unsigned char>(b))) {
        t[cp437_code_point(static_cast<unsigned char>(b))] = static_cast<unsigned char>(b);
      }
    }
    return t;
  }();
  return table;
}

// The capture's bytes that text escaped for the page stands for. Only the page's own
// forms may stand there: no < > " and no byte written as a glyph as it is,
// and & only as &amp; &lt; &gt; &quot; or the reference of such a glyph.
// Anything else means capture text escaped into the markup.
Text unescape(std::string_view escaped) {
  Text raw;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char b = byte_at(escaped, i);
    require(b != '<' && b != '>' && b != '"', "no < > \" from the capture outside the markup",
            escaped.substr(i));
    require(!written_as_glyph(b), "no control byte, DEL or byte 0x80 to 0xFF as it is in the page",
            escaped.substr(i));
    if (b != '&') {
      raw.push_back(static_cast<char>(b));
      continue;
    }
    const std::string_view rest = escaped.substr(i);
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    bool matched = false;
    for (const auto& [entity, byte] : kEntities) {
      if (starts_with(rest, entity)) {
        raw.push_back(byte);
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    require(starts_with(rest, "&#"), "& only as the start of a reference", rest);
    std::size_t end = 2;
    char32_t code = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9' && end < 10) {
      code = code * 10 + static_cast<char32_t>(rest[end] - '0');
      ++end;
    }
    require(end > 2 && end < rest.size() && rest[end] == ';', "a numeric reference is whole", rest);
    const auto found = glyph_bytes().find(code);
    require(found != glyph_bytes().end(), "a numeric reference names a glyph written as one",
            rest);
    raw.push_back(static_cast<char>(found->second));
    i += end;
  }
  return raw;
}

// The escaped text between `open` and `close` at the start of `line`, or
// false when `line` is not of that form.
bool between(std::string_view line, std::string_view open, std::string_view close,
             std::string_view& inside, std::string_view& after) {
  if (!starts_with(line, open)) return false;
  const std::size_t end = line.find(close, open.size());
  if (end == std::string_view::npos) return false;
  inside = line.substr(open.size(), end - open.size());
  after = line.substr(end + close.size());
  return true;
}

// Every line of the list ends in "<BR>" CR LF; escaped text holds no "<",
// so the first "<BR>" CR LF after a line's start is that line's end. Each
// line must be one of the page's own forms, which accounts for every "<" in
// the page.
Page read_page(std::string_view page) {
  require(starts_with(page, kPageHead), "the page begins with its head", page);
  std::string_view rest = page.substr(std::string_view(kPageHead).size());
  Page result;
  bool subject_next = false;
  while (!rest.empty()) {
    if (rest == kPageTail) {
      require(!subject_next, "a group header has its subject line");
      result.complete = true;
      break;
    }
    const std::size_t end = rest.find("<BR>\r\n");
    require(end != std::string_view::npos, "every line of the list ends in <BR> CR LF", rest);
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 6);

    if (subject_next) {
      result.groups.back().subject = unescape(line);
      subject_next = false;
      continue;
    }
    if (starts_with(line, "<LI>")) {
      require(result.groups.empty() || !result.groups.back().entries.empty(),
              "a group header is written only for a new item");
      result.groups.push_back({unescape(line.substr(4)), Text(), {}});
      subject_next = true;
      continue;
    }
    require(!result.groups.empty(), "entries come after a group header", line);
    const ItemKindRow* row = nullptr;
    for (const ItemKindRow& kind : kItemKinds) {
      if (starts_with(line, kind.label)) row = &kind;
    }
    if (row == nullptr) violated("every line of the list is one of the page's own forms", line);
    const std::string_view form = line.substr(row->label.size());
    Entry entry{row->kind, Text()};
    if (row->page == PageForm::plain_text) {
      entry.item = unescape(form);
    } else {
      std::string_view target, after;
      require(between(form, "<A HREF=\"", "\">", target, after), "a link's entry has its target",
              line);
      require(ends_with(after, "</A>"), "a link is closed", line);
      entry.item = unescape(after.substr(0, after.size() - 4));
      const Text expected = row->page == PageForm::mailto_link ? "mailto:" + entry.item
                                                               : link_target(entry.item);
      require(unescape(target) == expected, "a link points at its item", line);
    }
    result.groups.back().entries.push_back(std::move(entry));
  }
  require(!subject_next, "a group header has its subject line");
  require(result.groups.empty() || !result.groups.back().entries.empty(),
          "a group header is written only for a new item");
  return result;
}

// ---------------------------------------------------------------------------
// The texts and what the other outputs must be

bool folded_prefix(std::string_view text, std::string_view prefix) {
  return starts_with_folded(text, prefix);
}

// A text taken from the capture: the line rules leave no NUL and no Ctrl-Z
// in it, and a CR only directly after an LF; it stands in the capture
// as it is once the NULs are dropped.
void check_capture_text(std::string_view text, const Text& capture_without_nul) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    require(c != '\0' && c != '\x1a', "no NUL or Ctrl-Z in a text", text);
    require(c != '\r' || (i > 0 && text[i - 1] == '\n'), "a CR in a text directly follows an LF",
            text);
  }
  require(capture_without_nul.find(text) != Text::npos, "every text comes from the capture", text);
}

// The bytes a mail address may hold, written out: letters, digits and four
// more, and the space that may stand directly beside the @.
constexpr std::string_view kAddressBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.@ ";

void check_item(const Entry& entry) {
  const std::string_view item = entry.item;
  require(!item.empty(), "no empty item");
  if (entry.kind == ItemKind::web_link) {
    require(folded_prefix(item, "http://") || folded_prefix(item, "https://") ||
                folded_prefix(item, "www."),
            "a web link starts as one", item);
    require(item.find(' ') == std::string_view::npos, "a web link holds no space", item);
    return;
  }
  int dots = -1;
  for (std::size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    require(kAddressBytes.find(c) != std::string_view::npos,
            "a mail address holds only address characters", item);
    require(c != ' ' || (i > 0 && item[i - 1] == '@') || (i + 1 < item.size() && item[i + 1] == '@'),
            "a space in a mail address stands directly beside an @", item);
    if (c == '@') dots = 0;
    if (c == '.' && dots >= 0) ++dots;
  }
  require(dots > 0, "a mail address has a dot after its last @", item);
  require((dots <= 2) == (entry.kind == ItemKind::internet_mail),
          "one or two dots make E-Mail, more PR-Mail", item);
}

std::string_view kind_name(ItemKind kind) { return kind_row(kind).label; }

// What one finished run left.
struct Run {
  RunOutcome outcome;
  std::string screen;
  std::string list;      // links2.txt
  std::string page;      // links2.htm
  std::string register_;  // links.tmp
  bool escape_taken = false;  // the run read the Escape key and stopped
};

// Line ends. A text from the capture may hold LF anywhere and CR directly
// after such an LF, and it may end in LF; so links2.txt and links.tmp
// cannot be cut into lines at CR LF, nor their LFs counted: the item
// "www.a\n" and its line end read "www.a\n\r\n", which is also how an item
// "www.a\n\r\n..." begins. The property asserted is structural instead:
// each file must be, byte for byte, the concatenation of its records, each
// ended by CR LF, with the records' texts read from the page, whose lines
// are cut unambiguously (see read_page). The fixed parts of a record hold
// neither CR nor LF, and every text from the capture obeys
// check_capture_text. So every line of every file ends in CR LF, and an LF
// that is not the end of a CR LF line end lies inside a text from the
// capture.
void check_run(const Run& run, const Text& capture_without_nul) {
  const RunOutcome& outcome = run.outcome;
  require(outcome.stop_signal == 0, "no stop signal in memory");
  require(!run.escape_taken || outcome.status == kExitOk, "Escape ends a run with status 0");
  if (outcome.status != kExitOk) {
    require(outcome.status == kExitFailure, "the status is 0 or 1");
    require(starts_with(outcome.message, kTooLongPrefix) &&
                outcome.message.find(kTooLongReason) != std::string::npos,
            "the only failure in memory is a line too long", outcome.message);
    require(capture_without_nul.size() > 32767, "a line too long needs more than 32767 bytes");
  } else {
    require(outcome.message.empty(), "no message without a failure", outcome.message);
  }

  const Page page = read_page(run.page);
  const bool complete = outcome.status == kExitOk && !run.escape_taken;
  require(page.complete == complete, "the page has its tail exactly when the run went through");

  std::string screen(kBanner);
  std::string list;
  std::string register_;
  std::unordered_set<std::string_view> items;
  for (const Group& group : page.groups) {
    require(group.from.empty() || folded_prefix(group.from, "FROM: "), "a sender line", group.from);
    require(group.subject.empty() || folded_prefix(group.subject, "SUBJ: "), "a subject line",
            group.subject);
    check_capture_text(group.from, capture_without_nul);
    check_capture_text(group.subject, capture_without_nul);
    screen.append("- ").append(group.from).append(kLineEnd);
    screen.append("  ").append(group.subject).append(kLineEnd);
    list.append(kDashes).append(kLineEnd);
    list.append(group.from).append(kLineEnd).append(group.subject).append(kLineEnd);
    for (const Entry& entry : group.entries) {
      check_item(entry);
      check_capture_text(entry.item, capture_without_nul);
      require(items.insert(entry.item).second, "the register holds each item once", entry.item);
      screen.append("  ").append(kind_name(entry.kind)).append(entry.item).append(kLineEnd);
      list.append(kind_name(entry.kind)).append(entry.item).append(kLineEnd);
      register_.append(entry.item).append(kLineEnd);
    }
  }
  if (complete) screen.append(kEnd);
  require(run.register_ == register_, "the register holds the page's items, in order",
          run.register_);
  require(run.list == list, "links2.txt holds the page's groups and items, in order", run.list);
  require(starts_with(run.screen, kBanner), "the screen log begins with the banner", run.screen);
  require(run.screen == screen, "the screen log holds the page's groups and items, in order",
          run.screen);
}

// How a run's screen log is cut short at one of its lines.
enum class Cut { none, failure, stop };

// Runs the whole job over `capture`. Keys: none at all (the run goes
// through), or `keys_before_escape` keys and then Escape. With a cut, the
// screen log fails, or a stop signal comes, at its `cut_at`th line.
Run run_once(std::string_view capture, int keys_before_escape, Cut cut = Cut::none,
             int cut_at = 0) {
  MemoryChannels channels;
  MemoryConsole console;
  if (cut == Cut::failure) console.fail_log_at = cut_at;
  if (cut == Cut::stop) console.stop_log_at = cut_at;
  channels.files[std::string(kCapture)] = std::string(capture);
  if (keys_before_escape >= 0) {
    for (int i = 0; i < keys_before_escape; ++i) console.keys.push_back("y");
    console.keys.push_back("\x1b");
  }
  RunDriver driver(channels, console);
  Run run;
  run.outcome = driver.run("");
  for (int channel = 1; channel <= 4; ++channel) {
    require(!channels.is_open(channel), "every channel is closed at the end");
  }
  require(channels.files[std::string(kCapture)] == capture, "the capture is unchanged");
  for (const std::string& entry : channels.log) {
    require(entry != "open output links.txt",
            "the capture is never opened for writing", entry);
  }
  run.screen = console.screen;
  run.list = channels.files["links2.txt"];
  run.page = channels.files["links2.htm"];
  run.register_ = channels.files["links.tmp"];
  run.escape_taken = keys_before_escape >= 0 && console.keys.empty();
  return run;
}

// Every line of a capture, and the failure that ended reading it, if any.
// The failure is kept apart from the lines: a line of the capture may read
// like anything.
struct ReadLines {
  std::vector<std::string> lines;
  std::optional<std::string> failure;
  bool operator==(const ReadLines& other) const {
    return lines == other.lines && failure == other.failure;
  }
};

// What a reader with a buffer of `buffer` bytes, fed in pieces of `piece`
// bytes, makes of `capture`.
ReadLines read_all_lines(std::string_view capture, std::size_t buffer, std::size_t piece) {
  PieceSource source(std::string(capture), piece);
  LineReader reader(source, kCaptureChannel, std::string(kCapture), buffer);
  ReadLines read;
  try {
    while (!reader.at_end()) read.lines.emplace_back(reader.read_line());
  } catch (const ChannelFailure& failure) {
    read.failure = failure.what();
  }
  return read;
}

bool is_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0 && part.size() <= whole.size();
}

// A run with options that the input picks (--all, --new over a register
// that the capture's own first bytes give, a character set, --utf8): it ends
// with status 0 or with a line too long (of the capture, or of the old
// register), closes every channel, leaves the capture alone, keeps the old
// register as the start of the new one, and adds whole lines, each item of
// --all once.
void check_run_with_options(std::string_view capture) {
  static constexpr const char* kEncodings[] = {"cp437", "cp850", "cp1252", "latin1", "utf-8"};
  const std::size_t pick = capture.empty() ? 0 : static_cast<unsigned char>(capture[0]);
  const bool all = (pick & 1) != 0;
  std::string command = all ? "--all" : "--batch";
  const bool only_new = (pick & 2) != 0;
  if (only_new) command += " --new";
  if ((pick & 4) != 0) command += " --utf8";
  command += std::string(" --encoding=") + kEncodings[(pick >> 3) % 5];

  MemoryChannels channels;
  MemoryConsole console;
  channels.files[std::string(kCapture)] = std::string(capture);
  const std::string old_register(capture.substr(0, capture.size() / 3));
  channels.files["links.tmp"] = old_register;
  RunDriver driver(channels, console);
  const RunOutcome outcome = driver.run(command);
  for (int channel = 1; channel <= 4; ++channel) {
    require(!channels.is_open(channel), "every channel is closed at the end, with options");
  }
  require(channels.files[std::string(kCapture)] == capture, "the capture is unchanged, with options");
  require(outcome.status == kExitOk || outcome.status == kExitFailure, "the status is 0 or 1");
  if (outcome.status != kExitOk) {
    require(outcome.message.find(kTooLongReason) != std::string::npos ||
                outcome.message.find("it holds a Ctrl-Z") != std::string::npos,
            "the only failures in memory are a line too long and a register with a Ctrl-Z",
            outcome.message);
  }
  const std::string& register_ = channels.files["links.tmp"];
  std::string_view added = register_;
  if (only_new) {
    require(is_prefix(old_register, register_), "--new keeps the old register as its start",
            register_);
    added.remove_prefix(old_register.size());
    if (!added.empty() && !old_register.empty() && old_register.back() != '\r' &&
        old_register.back() != '\n') {
      require(starts_with(added, kLineEnd), "the first new item comes after a line end", added);
      added.remove_prefix(kLineEnd.size());
    }
  }
  require(added.empty() || ends_with(added, kLineEnd), "the register adds whole lines", added);
  // Items of today's rules may hold a kept LF and a CR after it; those of
  // --all hold no control byte, so that each line is one item.
  if (!all) return;
  std::unordered_set<std::string_view> items;
  while (!added.empty()) {
    const std::size_t end = added.find(kLineEnd);
    require(end != std::string_view::npos && end > 0, "the register adds whole lines", added);
    require(items.insert(added.substr(0, end)).second, "the register adds each item once",
            added.substr(0, end));
    added.remove_prefix(end + kLineEnd.size());
  }
}

}  // namespace
}  // namespace linksift

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace linksift;
  const std::string_view capture(reinterpret_cast<const char*>(data), size);
  Text without_nul;
  without_nul.reserve(size);
  for (const char c : capture) {
    if (c != '\0') without_nul.push_back(c);
  }

  // The line reader's block-wise scans and its copies across refills give
  // the same lines whatever the buffer and however the bytes arrive: the
  // run's own reads (in memory, a buffer of 16) meet none of the long
  // blocks that a file's buffer does.
  const ReadLines read = read_all_lines(capture, 64 * 1024, capture.size() + 1);
  require(read_all_lines(capture, 16, 7) == read, "lines do not depend on a buffer of 16");
  require(read_all_lines(capture, 4099, 1531) == read, "lines do not depend on a buffer of 4099");
  for (const std::string& line : read.lines) check_capture_text(line, without_nul);

  const Run full = run_once(capture, -1);
  check_run(full, without_nul);
  const bool reading_failed = read.failure.has_value();
  require(reading_failed == (full.outcome.status == kExitFailure) &&
              (!reading_failed || *read.failure == full.outcome.message),
          "the run fails exactly when reading the capture fails, with its message",
          full.outcome.message);

  // The same capture stopped by Escape after a number of lines that the
  // input picks: each output is a prefix of the full run's.
  const int keys = static_cast<int>(size % 61);
  const Run stopped = run_once(capture, keys);
  check_run(stopped, without_nul);
  if (!stopped.escape_taken) {
    require(stopped.outcome.status == full.outcome.status && stopped.page == full.page,
            "a run that never reads its Escape is the full run");
  }
  require(is_prefix(stopped.screen, full.screen), "a stopped run's screen log is a prefix");
  require(is_prefix(stopped.list, full.list), "a stopped run's links2.txt is a prefix");
  require(is_prefix(stopped.page, full.page), "a stopped run's page is a prefix");
  require(is_prefix(stopped.register_, full.register_), "a stopped run's register is a prefix");

  // The screen log cut short at a line that the input picks, by a failure
  // or by a stop signal: only the screen log ends short; the list, the page
  // and the register still hold the same items, item for item.
  int screen_lines = 0;
  for (std::size_t at = full.screen.find(kLineEnd); at != std::string::npos;
       at = full.screen.find(kLineEnd, at + 1)) {
    ++screen_lines;
  }
  const int after_banner = screen_lines > 5 ? screen_lines - 5 : 1;
  check_run_with_options(capture);

  for (const Cut cut : {Cut::failure, Cut::stop}) {
    const Run cut_run = run_once(capture, -1, cut, 6 + static_cast<int>(size % after_banner));
    require(is_prefix(cut_run.screen, full.screen), "a cut run's screen log is a prefix");
    require(is_prefix(cut_run.page, full.page), "a cut run's page is a prefix");
    std::string list;
    std::string register_;
    for (const Group& group : read_page(cut_run.page).groups) {
      list.append(kDashes).append(kLineEnd);
      list.append(group.from).append(kLineEnd).append(group.subject).append(kLineEnd);
      for (const Entry& entry : group.entries) {
        list.append(kind_name(entry.kind)).append(entry.item).append(kLineEnd);
        register_.append(entry.item).append(kLineEnd);
      }
    }
    require(cut_run.list == list, "after a cut, links2.txt holds the page's items", cut_run.list);
    require(cut_run.register_ == register_, "after a cut, the register holds the page's items",
            cut_run.register_);
  }
  return 0;
}

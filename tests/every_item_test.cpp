// Every link and address of a line: tables of lines and what they give, and
// a plain reading of the rules checked against the walk on random lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "every_item.h"
#include "test_support.h"

namespace linksift {
namespace {

// Short names keep the expected strings in the tables brief. The switch has no default, so a
// compiler that checks enum switches can warn when a kind is added; until a name is given here,
// such a kind reads as "?".
std::string kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::internet_mail: return "E-";
    case ItemKind::radio_mail: return "PR-";
    case ItemKind::web_link: return "Home";
  }
  return "?";
}

// The items of a line as "Home:link | E-:address | PR-:address", or "".
std::string items_of(std::string_view line) {
  // An item is turned into text against the line it was found in, so both calls below get the same
  // line.
  std::vector<LineItem> items;
  find_every_item(line, items);
  std::string out;
  for (const LineItem& item : items) {
    if (!out.empty()) out += " | ";
    Text text;
    append_item_text(line, item, text);
    // The size an item reports must be that of the text written, not of its stretch in the line:
    // "dk5ab @db0abc.#bw.deu.eu" is 24 bytes, but its item is 23, as the blank is left out. EXPECT
    // is used because ASSERT can't stand in a function that returns a value.
    EXPECT_EQ(text.size(), item.size()) << dump(text);
    out += kind_name(item.kind) + ":" + text;
  }
  return out;
}

// Each row pairs a line with the joined form items_of() gives for it, in the order of the line; ""
// means the line holds no item. The lines are C strings, so a row can't hold a NUL byte.
TEST(EveryItem, Table) {
  static const struct {
    const char* line;
    const char* items;
  } cases[] = {
      // What users asked for.
      {"see www.example.com/shop) and www.example.net/anfahrt.",
       "Home:www.example.com/shop | Home:www.example.net/anfahrt"},
      {"http://en.example.org/wiki/Foo_(bar) ok", "Home:http://en.example.org/wiki/Foo_(bar)"},
      {"oe3xyz@example.at, bzw. OE3XYZ@OE3XSR.#NOE.AUT.EU",
       "E-:oe3xyz@example.at | PR-:OE3XYZ@OE3XSR.#NOE.AUT.EU"},
      {"Treffen @ www.example.de um 10", "Home:www.example.de"},
      {"https://l.example.org/a/1.2@db0.example.org/",
       "Home:https://l.example.org/a/1.2@db0.example.org/"},
      {"info@www.example.org", "E-:info@www.example.org"},
      {"mailto:abc@example.org?subject=x", "E-:abc@example.org"},
      {"xhttp://no.example www. http:// a@b .x@y.z", "E-:x@y.z"},
      {"DK5AB@DB0ABC.#BW.DEU.EU", "PR-:DK5AB@DB0ABC.#BW.DEU.EU"},
      {"DK5AB @ DB0ABC.#BW.DEU.EU", "PR-:DK5AB@DB0ABC.#BW.DEU.EU"},
      {"g4xyz@mail.example.co.uk", "E-:g4xyz@mail.example.co.uk"},
      {"M0XYZ@GB7XYZ.GBR.EURO", "PR-:M0XYZ@GB7XYZ.GBR.EURO"},
      {"mail abc@example.org or www.example.org", "E-:abc@example.org | Home:www.example.org"},
      {"www.example.org or abc@example.org", "Home:www.example.org | E-:abc@example.org"},

      // Links: where they begin.
      {"www.example.org", "Home:www.example.org"},
      {"HtTpS://Example.ORG/A", "Home:HtTpS://Example.ORG/A"},
      {"WwW.example.org", "Home:WwW.example.org"},
      {"(www.example.org)", "Home:www.example.org"},
      {"/www.example.org", "Home:www.example.org"},
      {"#www.example.org", "Home:www.example.org"},
      {"\x81www.example.org", "Home:www.example.org"},  // no letter before
      {"xwww.example.org", ""},
      {"7www.example.org", ""},
      {".www.example.org", ""},
      {"-www.example.org", ""},
      {"_www.example.org", ""},
      {"see http://www.example.org/", "Home:http://www.example.org/"},
      {"http://a.example/,www.b.example", "Home:http://a.example/,www.b.example"},
      {"www.a.example/http://b.example", "Home:www.a.example/http://b.example"},
      // Where they end, and what their end drops.
      {"http://a.example/x<b>", "Home:http://a.example/x"},
      {"\"http://a.example/x\"", "Home:http://a.example/x"},
      {"<https://example.org/a>,\tmore", "Home:https://example.org/a"},
      {"http://a.example/x\ty", "Home:http://a.example/x"},
      {"http://a.example/x\x7fy", "Home:http://a.example/x"},
      {"http://a.example/x\x01y", "Home:http://a.example/x"},
      {"http://a.example/x\x81y", "Home:http://a.example/x\x81y"},
      {"http://a.example/?q=1;!?'.,:", "Home:http://a.example/?q=1"},
      {"http://a.example/x.)", "Home:http://a.example/x"},
      {"http://a.example/((x))).", "Home:http://a.example/((x))"},
      {"[see http://a.example/x_(y)]", "Home:http://a.example/x_(y)"},
      {"{http://a.example/{x}}}", "Home:http://a.example/{x}"},
      {"http://a.example/)(", "Home:http://a.example/)("},
      {"(http://a.example/(x)", "Home:http://a.example/(x)"},
      // Only what is longer than its marker.
      {"www.", ""},
      {"www..", ""},
      {"http://", ""},
      {"https://).", ""},
      {"www.a", "Home:www.a"},
      {"http://x", "Home:http://x"},
      {"http:/x.example", ""},

      // Addresses: the local part and the domain.
      {"@", ""},
      {"@example.org", ""},
      {"abc@", ""},
      {"abc@example", ""},
      {"abc@.example.org", ""},
      {"abc@-x.org", "E-:abc@-x.org"},
      {"...abc@example.org", "E-:abc@example.org"},
      {"abc@example.org.-.", "E-:abc@example.org"},
      {"a.b_c%d+e-f@ex-ample.org", "E-:a.b_c%d+e-f@ex-ample.org"},
      {"(abc@example.org)", "E-:abc@example.org"},
      {"<abc@example.org>", "E-:abc@example.org"},
      {"abc@example.org,", "E-:abc@example.org"},
      {"M\x81ller@example.org", "E-:ller@example.org"},  // 0x81 is no letter
      {"abc@ex\x81mple.org", ""},
      {"a@b@c.d", "E-:b@c.d"},
      {"x@y.z and u@v.w", "E-:x@y.z | E-:u@v.w"},
      {"x@y.z x@y.z", "E-:x@y.z | E-:x@y.z"},  // once a run is the register's to say
      // A blank on either side of the "@", only for a callsign.
      {"dk5ab @db0abc.#bw.deu.eu", "PR-:dk5ab@db0abc.#bw.deu.eu"},
      {"DK5AB@ DB0ABC.BW.DEU.EU", "PR-:DK5AB@DB0ABC.BW.DEU.EU"},
      {"info @ example.org", ""},
      {"info@ example.org", ""},
      {"DK5AB  @ DB0ABC.DEU.EU", ""},
      {"DK5AB @  DB0ABC.DEU.EU", ""},
      {"DK5AB-1 @ DB0ABC.DEU.EU", ""},
      // Kinds.
      {"DK5AB@DB0ABC.DEU.EU", "PR-:DK5AB@DB0ABC.DEU.EU"},
      {"abc@db0abc.deu.eu", "PR-:abc@db0abc.deu.eu"},
      {"abc@DB0ABC.ocea", "PR-:abc@DB0ABC.ocea"},
      {"DK5AB@mail.example.eu", "E-:DK5AB@mail.example.eu"},
      {"DK5AB@DB0ABC.example.org", "E-:DK5AB@DB0ABC.example.org"},
      {"abc@web2go.example.eu", "E-:abc@web2go.example.eu"},
      {"a@b#c.d", "PR-:a@b#c.d"},

      // An "@" inside a link (up to its end) is part of it; one after it
      // is not.
      {"http://a.example/x@y.z.", "Home:http://a.example/x@y.z"},
      {"www.a.example\"x@y.z", "Home:www.a.example | E-:x@y.z"},
      {"www.a.example>@b.example", "Home:www.a.example"},
      {"www.a.example. x@y.z", "Home:www.a.example | E-:x@y.z"},
      // A link may follow the "#" of a domain, which then runs into it;
      // the blank before a callsign's "@" may follow a link.
      {"x@a.b#http://c.example", "PR-:x@a.b#http | Home:http://c.example"},
      {"http://DK5AB @ DB0ABC.DEU.EU", "Home:http://DK5AB | PR-:DK5AB@DB0ABC.DEU.EU"},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(c.line), c.items) << "line: " << dump(c.line);
}

// A callsign is a prefix of one or two characters with at least one letter, then a digit, then one
// to four letters and nothing more. So "K1ABCDE" fails with five letters at its end, "K1" with
// none, and "DK5AB-1" for its suffix. One literal is split after \x81 because the hex escape would
// otherwise take in "5AB" as further digits.
TEST(EveryItem, Callsigns) {
  static const struct {
    const char* word;
    bool callsign;
  } cases[] = {
      {"DB0ABC", true}, {"M0XYZ", true},  {"HB9ABC", true},  {"9A1ABC", true},  {"W1AW", true},
      {"dk5ab", true},  {"A12B", true},   {"K1ABCD", true},  {"AB1C", true},    {"mail", false},
      {"web2go", false}, {"K1ABCDE", false}, {"K1", false},  {"12AB", false},   {"ABC1D", false},
      {"DK5AB1", false}, {"", false},     {"D\x81" "5AB", false}, {"1A", false}, {"DK5AB-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_callsign(c.word), c.callsign) << dump(c.word);
}

// A "#" anywhere makes a domain radio mail. Without one, the first label must be a callsign and
// the last one a listed continent: "x.DB0ABC.EU" fails as its callsign comes second,
// "DB0ABC.DEU.EUR" as EUR is not listed.
TEST(EveryItem, AddressKinds) {
  static const struct {
    const char* domain;
    ItemKind kind;
  } cases[] = {
      {"DB0ABC.#BW.DEU.EU", ItemKind::radio_mail},  {"x.#y", ItemKind::radio_mail},
      {"GB7XYZ.GBR.EURO", ItemKind::radio_mail},    {"db0abc.deu.eu", ItemKind::radio_mail},
      {"DB0ABC.NOAM", ItemKind::radio_mail},        {"W1AW.SOAM", ItemKind::radio_mail},
      {"DB0ABC.AFR", ItemKind::radio_mail},         {"DB0ABC.ASIA", ItemKind::radio_mail},
      {"DB0ABC.AS", ItemKind::radio_mail},          {"DB0ABC.NA", ItemKind::radio_mail},
      {"DB0ABC.SA", ItemKind::radio_mail},          {"DB0ABC.AF", ItemKind::radio_mail},
      {"DB0ABC.OC", ItemKind::radio_mail},          {"DB0ABC.DEU.EUR", ItemKind::internet_mail},
      {"mail.example.co.uk", ItemKind::internet_mail}, {"example.eu", ItemKind::internet_mail},
      {"DB0ABC.example.org", ItemKind::internet_mail}, {"x.DB0ABC.EU", ItemKind::internet_mail},
  };
  for (const auto& c : cases) {
    // Comparing names rather than enum values makes a failure show which kinds differ.
    EXPECT_EQ(kind_name(address_kind(c.domain)), kind_name(c.kind)) << c.domain;
  }
}

// Long lines: a link of a whole line of the most bytes a line has, and a
// line of a thousand items.
TEST(EveryItem, LongLines) {
  std::string link = "http://example.org/" + std::string(32767 - 19, 'a');
  ASSERT_EQ(link.size(), 32767u);
  EXPECT_EQ(items_of(link), "Home:" + link);
  // Overwriting the last byte keeps the line at its full length while the link must lose its
  // closing dot and come out as 32766 bytes.
  link.back() = '.';
  EXPECT_EQ(items_of(link), "Home:" + link.substr(0, link.size() - 1));

  std::string line, expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string address = "op" + std::to_string(i) + "@example.org";
    const std::string home = "www.site" + std::to_string(i) + ".org";
    // Taking the kind from i % 2 and the separator from i % 3 puts both separators after both
    // kinds: 0 is an address with a comma, 1 a link with a blank, 2 an address with a blank, 3 a
    // link with a comma. The commas after links must be trimmed off.
    line += (i % 2 == 0 ? address : home) + (i % 3 == 0 ? ", " : " ");
    if (!expected.empty()) expected += " | ";
    expected += i % 2 == 0 ? "E-:" + address : "Home:" + home;
  }
  EXPECT_EQ(items_of(line), expected);
}

// The rules read as plainly as they are stated, without the walk's order:
// every link first, then every address outside them, then all in the order
// of their first bytes.
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Plain ASCII ranges, whatever the locale: a byte such as 0x81 is neither letter nor digit, so it
// ends a local part or a domain.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Gives the same joined form as items_of(), so the two strings can be compared directly. Links
// must be found first, because the address pass needs in_link to know which "@" belong to a link.
std::string reference_items(const std::string& line) {
  struct Found {
    std::size_t begin;
    std::string text;
  };
  std::vector<Found> found;
  // Marks only the bytes a link keeps; what its end drops stays unmarked.
  std::vector<bool> in_link(line.size(), false);
  // Upper-casing goes byte for byte, so offsets in the copy hold for the line too. Markers are
  // looked up in the copy, and the items are cut from the line with their case intact.
  std::string upper = line;
  for (char& c : upper) c = upper_byte(c);
  for (std::size_t i = 0; i < line.size();) {
    std::size_t marker = 0;
    for (const std::string marker_text : {"HTTP://", "HTTPS://", "WWW."}) {
      if (upper.compare(i, marker_text.size(), marker_text) == 0) marker = marker_text.size();
    }
    const bool may_begin = i == 0 || !(letter(line[i - 1]) || digit(line[i - 1]) ||
                                       one_of(line[i - 1], "@.-_"));
    if (marker == 0 || !may_begin) {
      ++i;
      continue;
    }
    std::size_t end = i;
    // Without the cast, a byte such as 0x81 would be negative where char is signed, fall below
    // 0x20 and cut the link short.
    while (end < line.size() && static_cast<unsigned char>(line[end]) >= 0x20 && line[end] != 0x7f &&
           !one_of(line[end], " <>\"")) {
      ++end;
    }
    std::string link = line.substr(i, end - i);
    // Counts again at every call, since the link shrinks between calls. For "((x)))." the dot goes
    // first, then one ")" as three stand against two "("; at two against two the trimming stops.
    const auto more_closing = [&](char open, char close) {
      return link.back() == close &&
             std::count(link.begin(), link.end(), close) > std::count(link.begin(), link.end(), open);
    };
    // The test for an empty link must come first, as back() needs at least one character.
    while (!link.empty() && (one_of(link.back(), ".,;:!?'") || more_closing('(', ')') ||
                             more_closing('[', ']') || more_closing('{', '}'))) {
      link.pop_back();
    }
    if (link.size() > marker) {
      found.push_back({i, "Home:" + link});
      std::fill(in_link.begin() + i, in_link.begin() + i + link.size(), true);
    }
    // Going on behind the link means a second marker inside it starts no link of its own. The
    // floor of 1 guarantees that the loop advances.
    i += std::max<std::size_t>(link.size(), 1);
  }
  // Static, so the patterns are built once and not for each of the many random lines. Both expect
  // upper-case text and are used with regex_match, which must fit the whole label: "EUR" does not
  // pass for beginning with EU.
  static const std::regex callsign("([A-Z]{1,2}|[0-9][A-Z]|[A-Z][0-9])[0-9][A-Z]{1,4}");
  static const std::regex continent("EU|EURO|NA|NOAM|SA|SOAM|AF|AFR|AS|ASIA|OC|OCEA");
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '@' || in_link[at]) continue;
    std::size_t local_end = at, domain_begin = at + 1;
    const bool blank_before = at > 0 && line[at - 1] == ' ';
    const bool blank_after = at + 1 < line.size() && line[at + 1] == ' ';
    // Steps over one blank at most on each side. With two blanks before the "@", the walk back
    // stops at once on the second, the local part stays empty and the address is dropped.
    local_end -= blank_before;
    domain_begin += blank_after;
    std::size_t begin = local_end;
    while (begin > 0 && (letter(line[begin - 1]) || digit(line[begin - 1]) ||
                         one_of(line[begin - 1], "._%+-"))) {
      --begin;
    }
    std::string local = line.substr(begin, local_end - begin);
    // Leading dots are dropped: "...abc" becomes "abc", and a local part of dots alone becomes
    // empty.
    local.erase(0, local.find_first_not_of('.') == std::string::npos ? local.size()
                                                                      : local.find_first_not_of('.'));
    std::size_t end = domain_begin;
    while (end < line.size() && (letter(line[end]) || digit(line[end]) || one_of(line[end], ".-#"))) {
      ++end;
    }
    std::string domain = line.substr(domain_begin, end - domain_begin);
    while (!domain.empty() && one_of(domain.back(), ".-")) domain.pop_back();
    // A domain that passes has a dot, so it is not empty and domain[0] as well as the label cuts
    // below are valid.
    if (local.empty() || domain.find('.') == std::string::npos || domain[0] == '.') continue;
    std::string upper_local = local, upper_domain = domain;
    for (char& c : upper_local) c = upper_byte(c);
    for (char& c : upper_domain) c = upper_byte(c);
    if ((blank_before || blank_after) && !std::regex_match(upper_local, callsign)) continue;
    const std::string first_label = upper_domain.substr(0, upper_domain.find('.'));
    const std::string last_label = upper_domain.substr(upper_domain.rfind('.') + 1);
    const bool radio = domain.find('#') != std::string::npos ||
                       (std::regex_match(first_label, callsign) &&
                        std::regex_match(last_label, continent));
    // The start is counted back from local_end, since begin may still point at dropped dots. The
    // text is joined without the blanks, as the walk's items are.
    found.push_back({local_end - local.size(), (radio ? "PR-:" : "E-:") + local + "@" + domain});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.begin < b.begin; });
  std::string out;
  for (const Found& item : found) out += (out.empty() ? "" : " | ") + item.text;
  return out;
}

TEST(EveryItem, AgreesWithReference) {
  static const char* const kPieces[] = {
      "http://", "HTTPS://", "www.", "WwW.", "@",    " @ ", " ",      ".",  ",",  ")",  "(",
      "]",       "[",        "}",    "{",    "<",    ">",   "\"",     "'",  "#",  "-",  "_",
      "%",       "+",        ":",    "/",    "x",    "org", "DK5AB",  "DB0ABC", "EU", "euro",
      "\x81",    "\t",       "9A1",  "W",    "h",    "@@",  "\x7f",   "!",  "?",  ";",  "a.b",
  };
  // A fixed seed, and a plain remainder instead of a library distribution, give the same lines on
  // every platform, so a failure can be repeated.
  std::mt19937 random(2201);
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    // From 0 to 23 pieces; with none, the line is empty and both sides must give "".
    const int pieces = static_cast<int>(random() % 24);
    for (int i = 0; i < pieces; ++i) line += kPieces[random() % std::size(kPieces)];
    // ASSERT ends the test at the first line on which the two disagree, rather than reporting up
    // to 40000.
    ASSERT_EQ(items_of(line), reference_items(line)) << dump(line);
  }
}

}  // namespace
}  // namespace linksift

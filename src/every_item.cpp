// Every link and address of a line, and the kinds of address.

#include "every_item.h"

#include <algorithm>
#include <iterator>

namespace linksift {

namespace {

// The classes of bytes the rules name, as one table.
enum : unsigned char {
  kLetter = 1,
  kDigit = 2,
  kLinkStop = 4,       // ends a link: a blank, a control byte, "<", ">", '"'
  kNotBeforeLink = 8,  // stands in the way of a link right after it
  kTrailing = 16,      // dropped from a link's end
  kLocalPart = 32,     // may stand in the local part of an address
  kDomain = 64,        // may stand in the domain of an address
};

struct ItemBytes {
  unsigned char of[256] = {};
  constexpr ItemBytes() {
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kLetter;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kLetter;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kDigit;
    for (int c = 0; c < 0x20; ++c) of[c] |= kLinkStop;
    for (unsigned char c : {' ', '\x7f', '<', '>', '"'}) of[c] |= kLinkStop;
    for (int c = 0; c < 256; ++c) {
      if (of[c] & (kLetter | kDigit)) of[c] |= kNotBeforeLink | kLocalPart | kDomain;
    }
    for (unsigned char c : {'@', '.', '-', '_'}) of[c] |= kNotBeforeLink;
    for (unsigned char c : {'.', ',', ';', ':', '!', '?', '\''}) of[c] |= kTrailing;
    for (unsigned char c : {'.', '_', '%', '+', '-'}) of[c] |= kLocalPart;
    for (unsigned char c : {'.', '-', '#'}) of[c] |= kDomain;
  }
};
constexpr ItemBytes kItemBytes;

bool has(char c, unsigned char classes) {
  return (kItemBytes.of[static_cast<unsigned char>(c)] & classes) != 0;
}

// The size of the link marker at `at` of `line`, or 0 for none.
std::size_t link_marker_at(std::string_view line, std::size_t at) {
  const std::string_view rest = line.substr(at);
  for (std::string_view marker : {"HTTP://", "HTTPS://", "WWW."}) {
    if (starts_with_folded(rest, marker)) return marker.size();
  }
  return 0;
}

// The end of the link that begins at `begin` with a marker of `marker`
// bytes: past its run of bytes up to a link stop, less what its end drops.
// A closing bracket is dropped while the link holds more of it than of the
// opening one.
std::size_t link_end(std::string_view line, std::size_t begin, std::size_t marker) {
  std::size_t end = begin + marker;
  int open[3] = {}, close[3] = {};  // "()", "[]", "{}"
  static constexpr char kOpen[] = "([{", kClose[] = ")]}";
  for (; end < line.size() && !has(line[end], kLinkStop); ++end) {
    for (int k = 0; k < 3; ++k) {
      open[k] += line[end] == kOpen[k];
      close[k] += line[end] == kClose[k];
    }
  }
  while (end > begin) {
    const char last = line[end - 1];
    if (has(last, kTrailing)) {
      --end;
      continue;
    }
    const char* bracket = std::find(kClose, kClose + 3, last);
    if (bracket == kClose + 3) break;
    const std::ptrdiff_t k = bracket - kClose;
    if (close[k] <= open[k]) break;
    --close[k];
    --end;
  }
  return end;
}

// The address at the "@" at `at`, appended to `items` when it is taken.
void take_address(std::string_view line, std::size_t at, std::vector<LineItem>& items) {
  bool blank = false;
  std::size_t local_end = at;
  if (local_end > 0 && line[local_end - 1] == ' ') {
    blank = true;
    --local_end;
  }
  std::size_t begin = local_end;
  while (begin > 0 && has(line[begin - 1], kLocalPart)) --begin;
  while (begin < local_end && line[begin] == '.') ++begin;

  std::size_t domain = at + 1;
  if (domain < line.size() && line[domain] == ' ') {
    blank = true;
    ++domain;
  }
  std::size_t end = domain;
  while (end < line.size() && has(line[end], kDomain)) ++end;
  while (end > domain && (line[end - 1] == '.' || line[end - 1] == '-')) --end;

  const std::string_view domain_text = line.substr(domain, end - domain);
  if (begin == local_end || domain_text.empty() || domain_text[0] == '.' ||
      domain_text.find('.') == std::string_view::npos) {
    return;
  }
  if (blank && !is_callsign(line.substr(begin, local_end - begin))) return;
  LineItem item{address_kind(domain_text), begin, end, end, end};
  if (blank) {
    item.local_end = local_end;
    item.domain = domain;
  }
  items.push_back(item);
}

bool is_continent_code(std::string_view label) {
  for (std::string_view code : {"EU", "EURO", "NA", "NOAM", "SA", "SOAM", "AF", "AFR", "AS", "ASIA",
                                "OC", "OCEA"}) {
    if (label.size() == code.size() && starts_with_folded(label, code)) return true;
  }
  return false;
}

}  // namespace

// Implementation details: one walk from the line's start. A link is taken
// whole where its marker stands and the walk goes on after its end, so that
// neither a marker nor an "@" inside it starts anything; an address is
// taken at its "@". An address begins after every link before its "@" ends
// (its local part cannot hold a link's marker and stops at a link's stop
// byte) or inside one of them, so the items come in the order of their
// first bytes.
void find_every_item(std::string_view line, std::vector<LineItem>& items) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '@') {
      take_address(line, i, items);
    } else if ((c | 0x20) == 'h' || (c | 0x20) == 'w') {
      const std::size_t marker = link_marker_at(line, i);
      if (marker != 0 && (i == 0 || !has(line[i - 1], kNotBeforeLink))) {
        const std::size_t end = link_end(line, i, marker);
        if (end - i > marker) items.push_back({ItemKind::web_link, i, end, end, end});
        i = std::max(end, i + 1);
        continue;
      }
    }
    ++i;
  }
}

void append_item_text(std::string_view line, const LineItem& item, Text& out) {
  if (item.in_one_piece()) {
    out.append(line.substr(item.begin, item.end - item.begin));
    return;
  }
  out.append(line.substr(item.begin, item.local_end - item.begin));
  out += '@';
  out.append(line.substr(item.domain, item.end - item.domain));
}

bool is_callsign(std::string_view word) {
  const auto letter = [&](std::size_t i) { return has(word[i], kLetter); };
  const auto digit = [&](std::size_t i) { return has(word[i], kDigit); };
  for (std::size_t prefix = 1; prefix <= 2; ++prefix) {
    if (word.size() < prefix + 2 || word.size() > prefix + 5) continue;
    const bool prefix_fits =
        prefix == 1 ? letter(0) : (letter(0) || digit(0)) && (letter(1) || digit(1)) &&
                                      !(digit(0) && digit(1));
    if (!prefix_fits || !digit(prefix)) continue;
    bool letters = true;
    for (std::size_t i = prefix + 1; i < word.size(); ++i) letters = letters && letter(i);
    if (letters) return true;
  }
  return false;
}

ItemKind address_kind(std::string_view domain) {
  if (domain.find('#') != std::string_view::npos) return ItemKind::radio_mail;
  const std::string_view first = domain.substr(0, domain.find('.'));
  const std::size_t last_dot = domain.rfind('.');
  const std::string_view last =
      last_dot == std::string_view::npos ? domain : domain.substr(last_dot + 1);
  return is_callsign(first) && is_continent_code(last) ? ItemKind::radio_mail
                                                       : ItemKind::internet_mail;
}

}  // namespace linksift

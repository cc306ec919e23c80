// The mail and link cut-outs, and the harvester that reports what they cut.

#include "harvest.h"

#include "line_reader.h"

namespace linksift {

// An item is cut from one line, so the register's index always takes it.
static_assert(LineReader::kMaxLine <= ItemSet::kMaxItem);

namespace {

// The classes of bytes around an "@", as one table.
enum : unsigned char { kDelimiter = 1, kAddressChar = 2, kDot = 4, kAt = 8 };

struct MailBytes {
  unsigned char of[256] = {};
  constexpr MailBytes() {
    for (unsigned char c : {' ', '(', ')', '/', ':'}) of[c] |= kDelimiter;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kAddressChar;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kAddressChar;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kAddressChar;
    for (unsigned char c : {'-', ' ', '@', '_', '.'}) of[c] |= kAddressChar;
    of[static_cast<unsigned char>('.')] |= kDot;
    of[static_cast<unsigned char>('@')] |= kAt;
  }
};
constexpr MailBytes kMailBytes;

unsigned char mail_class(char c) { return kMailBytes.of[static_cast<unsigned char>(c)]; }

}  // namespace

// Positions here are 0-based indexes; `at` is the index of the "@". The
// characters directly before and after it are never examined as
// delimiters: they always belong to the address, even when they are
// delimiters. Every byte of the address must be one an address may hold;
// the dots that count are those after its last "@".
// Implementation details: each byte is looked at once, in one table, on the
// way out from the "@" to the delimiters.
Item cut_mail(std::string_view raw_line, int at_pos) {
  if (at_pos <= 0 || static_cast<std::size_t>(at_pos) > raw_line.size()) {
    return {};
  }
  const std::size_t at = static_cast<std::size_t>(at_pos) - 1;
  const std::size_t length = raw_line.size();
  const char* line = raw_line.data();

  unsigned all = kAddressChar;  // the classes every byte of the address has
  // From the byte before the "@" back to the byte after a delimiter.
  std::size_t start = at;
  if (start > 0) all &= mail_class(line[--start]);
  while (start > 0) {
    const unsigned char c = mail_class(line[start - 1]);
    if (c & kDelimiter) break;
    all &= c;
    --start;
  }
  // From the "@" on to a delimiter, counting the dots after the last "@".
  int dots = 0;
  std::size_t stop = at + 1;
  if (stop < length) {
    const unsigned char c = mail_class(line[stop++]);
    all &= c;
    dots = (c & kAt) ? 0 : (c & kDot) != 0;
  }
  for (; stop < length; ++stop) {
    const unsigned char c = mail_class(line[stop]);
    if (c & kDelimiter) break;
    all &= c;
    dots = (c & kAt) ? 0 : dots + ((c & kDot) != 0);
  }
  if ((all & kAddressChar) == 0 || dots == 0) return {};
  return {dots <= 2 ? ItemKind::internet_mail : ItemKind::radio_mail,
          raw_line.substr(start, stop - start)};
}

Item cut_home(std::string_view raw_line, int link_pos) {
  if (link_pos <= 0 || static_cast<std::size_t>(link_pos) > raw_line.size()) {
    return {};
  }
  const std::string_view link = raw_line.substr(static_cast<std::size_t>(link_pos) - 1);
  return {ItemKind::web_link, link.substr(0, link.find(' '))};
}

Harvester::Harvester(SeenRegister& seen, ReportWriter& report)
    : seen_(seen), report_(report) {}

// The record is composed before the register takes the item, and the
// register before the list, the page and the screen, so that a failure in
// between leaves no output with an item that an output before it lacks.
void Harvester::report_if_new(const Item& item, std::uint32_t tag, MessageContext& context) {
  if (item.text.empty()) return;
  const ItemSet::Lookup where = seen_.seen_look_up(item.text, tag);
  if (where.found) return;
  report_.compose_item(context, item);
  seen_.seen_add(item.text, where);
  report_.write_item();
}

}  // namespace linksift

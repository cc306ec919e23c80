// The harvest rules: the cut-outs of a mail address and a web link (pure),
// and the harvester that reports each new item it cuts.
#pragma once

#include <cstdint>
#include <string_view>

#include "analysis.h"
#include "item_kind.h"
#include "report.h"
#include "seen_register.h"

namespace linksift {

// The address around the "@" at the 1-based `at_pos` of `raw_line`, cut at
// the delimiters " ", "(", ")", "/" and ":" and tested: an internet mail
// address for one or two dots after its last "@", a packet-radio mailbox
// for three or more; nothing when there is none or it is rejected. The text
// points into `raw_line`.
Item cut_mail(std::string_view raw_line, int at_pos);

// The web link from the 1-based `link_pos` of `raw_line` up to its first
// space (to the line's end when no space follows); nothing when `link_pos`
// is 0 or past the line's end, and when a space stands at `link_pos`. The
// text points into `raw_line`.
Item cut_home(std::string_view raw_line, int link_pos);

// Reports each new item of a line: its record to the report, the item to
// the register.
class Harvester {
 public:
  Harvester(SeenRegister& seen, ReportWriter& report);

  // Reports `item`, cut out of a line that is not skipped, unless nothing
  // was cut or it was reported before in this run. `tag` is its item_tag
  // under the register's key.
  void report_if_new(const Item& item, std::uint32_t tag, MessageContext& context);

 private:
  SeenRegister& seen_;
  ReportWriter& report_;
};

}  // namespace linksift

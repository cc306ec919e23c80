// The harvest rules: the cut-outs of a mail address and a web link (pure),
// and the harvester that reports each new item it cuts.
#pragma once

#include <string_view>

#include "analysis.h"
#include "report.h"
#include "seen_register.h"

namespace linksift {

// A cut-out mail address and its kind: "E-" for one or two dots after the
// last "@", "PR-" (a packet-radio mailbox) for three or more.
struct MailAddress {
  std::string_view kind;
  std::string_view address;
};

// The address around the "@" at the 1-based `at_pos` of `raw_line`, cut at
// the delimiters " ", "(", ")", "/" and ":" and tested; an empty kind when
// there is none or it is rejected. The view points into `raw_line`.
MailAddress cut_mail(std::string_view raw_line, int at_pos);

// The link from the 1-based `link_pos` of `raw_line` up to its first space
// (to the line's end when no space follows); empty when `link_pos` is 0 or
// past the line's end, and when a space stands at `link_pos`. The view points
// into `raw_line`.
std::string_view cut_home(std::string_view raw_line, int link_pos);

class Harvester {
 public:
  Harvester(SeenRegister& seen, ReportWriter& report);

  void harvest_mail(std::string_view raw_line, const LineScan& scan,
                    MessageContext& context);
  void harvest_home(std::string_view raw_line, const LineScan& scan,
                    MessageContext& context);

 private:
  // Reports `item` as a new one, with its record composed by `compose`,
  // unless it was reported before in this run.
  template <typename Compose>
  void report_if_new(std::string_view item, Compose compose);

  SeenRegister& seen_;
  ReportWriter& report_;
};

}  // namespace linksift

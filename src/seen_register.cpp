// The register: its index in memory and its file's lines.

#include "seen_register.h"

#include <string>

#include "line_reader.h"

namespace linksift {

SeenRegister::SeenRegister(TextChannels& channels, HashKey key)
    : channels_(channels), index_(key) {}

void SeenRegister::take_known_items() {
  while (!channels_.at_end(kRegisterChannel)) {
    const std::string_view line = channels_.read_line(kRegisterChannel);
    if (line.empty()) continue;
    const ItemSet::Lookup where = index_.look_up(line);
    if (!where.found) index_.insert(line, where);
  }
  if (channels_.line_reader(kRegisterChannel).ended_at_ctrl_z()) {
    throw ChannelFailure(kRegisterChannel, std::string(run_file(kRegisterChannel).name),
                         "cannot add new items",
                         "it holds a Ctrl-Z, after which no line is read; remove it, or run "
                         "without --new");
  }
}

bool SeenRegister::seen_contains(std::string_view item) const {
  return index_.contains(item);
}

void SeenRegister::seen_add(std::string_view item) { seen_add(item, index_.look_up(item)); }

void SeenRegister::seen_add(std::string_view item, const ItemSet::Lookup& where) {
  // Indexed first: the index may need memory, and its failure must not
  // leave a register line whose list and page entries are never written.
  index_.insert(item, where);
  channels_.write_line(kRegisterChannel, item);
}

}  // namespace linksift

// LineBatch: the lines of a stretch of the capture and what the scans and the
// cut-outs found in them, made apart from the message they belong to, so
// that the stretch can be scanned on another thread than the one that takes
// it into the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "item_hash.h"
#include "item_kind.h"
#include "text.h"

namespace linksift {

class LineReader;

// A line that matters to the run: one that changes the message (a list line,
// a header line) or holds a candidate item. Texts are ranges of the batch's
// bytes.
struct FoundLine {
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
  };
  std::uint32_t index = 0;  // among the batch's lines
  Header header = Header::none;
  bool list_line = false;
  Range raw_line;            // kept for a sender or a subject line only
  // The items cut out of a line that is not skipped, in the order they are
  // reported: `item_count` of the batch's items from `first_item` on.
  std::uint32_t first_item = 0;
  std::uint32_t item_count = 0;
};

// An item cut out of a line, with its tag in the register's index, made
// where the line is scanned.
struct FoundItem {
  ItemKind kind = ItemKind::internet_mail;
  FoundLine::Range text;
  std::uint32_t tag = 0;
};

struct LineBatch {
  // Lines the batch stands for, found or not, in the order read.
  std::size_t line_count = 0;
  std::vector<FoundLine> found;
  std::vector<FoundItem> items;  // of the found lines, in their order
  Text bytes;
  // The data ended after the last line.
  bool ended = false;
  // The last line was the last of a block of whole lines (Block::whole_lines).
  bool block_ended = false;
  // What stopped the scan after the last line: a line that could not be
  // read, or a look at the run that raised; raised when the batch is taken.
  std::exception_ptr failure;

  std::string_view text(FoundLine::Range range) const {
    return std::string_view(bytes).substr(range.begin, range.size);
  }
  // The items of `line`, one of `found`.
  struct Items {
    const FoundItem* first;
    const FoundItem* last;
    const FoundItem* begin() const { return first; }
    const FoundItem* end() const { return last; }
  };
  Items items_of(const FoundLine& line) const {
    const FoundItem* first = items.data() + line.first_item;
    return {first, first + line.item_count};
  }
  void clear();
  // Room for a batch of up to `lines` lines, so that cutting and scanning
  // them takes no memory (see scan_lines).
  void reserve(std::size_t lines);
};

// Scans the next lines of `reader` into `batch` (cleared first), by `rules`,
// each item tagged by item_tag under `key` (the register's index's key):
// up to `most` lines (> 0), and fewer once the batch holds about kBatchBytes
// of texts. With `whole` false it stops at the end of the lines that lie
// whole in the reader's buffer, or after one line that does not (so that the
// lines of a pipe are taken as they come); with `whole` true only at the end
// of the data, or at the end of a block of whole lines. What the reader
// raises ends the batch, kept as its failure; nothing else raises but a lack
// of memory.
void scan_lines(LineReader& reader, std::size_t most, bool whole, LineRules rules,
                const HashKey& key, LineBatch& batch);

inline constexpr std::size_t kBatchBytes = 256 * 1024;
// The room a batch's bytes get beforehand: the batch is full only after the
// lines of a whole buffer of the reader, whose addresses and links seldom
// take more than this beyond kBatchBytes.
inline constexpr std::size_t kBatchBytesRoom = kBatchBytes + 64 * 1024;

}  // namespace linksift

// The scan of a stretch of lines: the line analysis and the cut-outs of each
// line that may hold something, without the message they belong to.

#include "line_batch.h"

#include "bits.h"
#include "every_item.h"
#include "harvest.h"
#include "line_reader.h"

namespace linksift {

void LineBatch::clear() {
  line_count = 0;
  found.clear();
  items.clear();
  bytes.clear();
  ended = false;
  block_ended = false;
  failure = nullptr;
}

void LineBatch::reserve(std::size_t lines) {
  found.reserve(lines);
  items.reserve(2 * lines);
  bytes.reserve(kBatchBytesRoom);
}

namespace {

// A batch comes back from the thread that read it: the memory a little past
// the end of each of its vectors is claimed before it is written.
constexpr std::size_t kClaimAhead = 512;

template <typename Vector>
void claim_ahead(const Vector& v) {
  prefetch_for_write(reinterpret_cast<const void*>(
      reinterpret_cast<std::uintptr_t>(v.data() + v.size()) + kClaimAhead));
}

FoundLine::Range keep(LineBatch& batch, std::string_view text) {
  const FoundLine::Range range{static_cast<std::uint32_t>(batch.bytes.size()),
                               static_cast<std::uint32_t>(text.size())};
  claim_ahead(batch.bytes);
  batch.bytes.append(text);
  return range;
}

void keep_item(LineBatch& batch, const Item& item, const HashKey& key) {
  if (item.text.empty()) return;
  claim_ahead(batch.items);
  batch.items.push_back({item.kind, keep(batch, item.text), item_tag(key, item.text)});
}

// Every item of the line, in the order of their first bytes. `items` is
// the walk's own list, kept from line to line.
void keep_every_item(LineBatch& batch, std::string_view raw_line, const HashKey& key,
                     std::vector<LineItem>& items) {
  items.clear();
  find_every_item(raw_line, items);
  for (const LineItem& item : items) {
    const auto begin = static_cast<std::uint32_t>(batch.bytes.size());
    append_item_text(raw_line, item, batch.bytes);
    const FoundLine::Range text{begin, static_cast<std::uint32_t>(batch.bytes.size() - begin)};
    batch.items.push_back({item.kind, text, item_tag(key, batch.text(text))});
  }
}

// The line's scans, and its cut-outs unless it is to be skipped; a line in
// which they find nothing is not kept.
void scan_line(std::string_view raw_line, const LineMarks& marks, std::size_t index,
               LineRules rules, const HashKey& key, std::vector<LineItem>& every_item,
               LineBatch& batch) {
  if (line_has_no_candidates(raw_line, marks)) return;
  LineScan scan;
  scan_markers(raw_line, marks, scan);
  FoundLine found;
  found.index = static_cast<std::uint32_t>(index);
  found.header = classify_header(raw_line, rules);
  found.list_line = scan.list_line();
  if (found.list_line || found.header != Header::none) {
    if (found.header == Header::sender || found.header == Header::subject) {
      found.raw_line = keep(batch, raw_line);
    }
    claim_ahead(batch.found);
    batch.found.push_back(found);
    return;
  }
  found.first_item = static_cast<std::uint32_t>(batch.items.size());
  if (rules == LineRules::every_item) {
    keep_every_item(batch, raw_line, key, every_item);
  } else {
    keep_item(batch, cut_mail(raw_line, scan.at_pos), key);
    keep_item(batch, cut_home(raw_line, scan.link_pos), key);
  }
  found.item_count = static_cast<std::uint32_t>(batch.items.size() - found.first_item);
  if (found.item_count == 0) return;
  claim_ahead(batch.found);
  batch.found.push_back(found);
}

}  // namespace

// Implementation details: the lines that lie whole in the reader's buffer
// are taken in place, a line that does not is read alone; the batch's index
// of a line is the reader's count of lines before it, less those before the
// batch. Without `whole`, one such step is made.
void scan_lines(LineReader& reader, std::size_t most, bool whole, LineRules rules,
                const HashKey& key, LineBatch& batch) {
  batch.clear();
  const std::uint64_t first = reader.line_count();
  std::vector<LineItem> every_item;
  const auto take = [&](std::string_view raw_line, const LineMarks& marks) {
    scan_line(raw_line, marks, static_cast<std::size_t>(reader.line_count() - 1 - first), rules,
              key, every_item, batch);
  };
  try {
    do {
      if (reader.at_end()) {
        batch.ended = true;
        break;
      }
      const std::size_t taken = reader.take_lines_in_place(
          most - batch.line_count, [](const char* start) { return may_begin_header(start); },
          take);
      batch.line_count += taken;
      if (taken == 0) {
        LineMarks marks;
        const std::string_view raw_line = reader.read_line(marks);
        ++batch.line_count;
        take(raw_line, marks);
      }
      if (reader.at_whole_block_end()) {
        batch.block_ended = true;
        break;
      }
    } while (whole && batch.line_count < most && batch.bytes.size() < kBatchBytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    batch.failure = std::current_exception();
  }
}

}  // namespace linksift

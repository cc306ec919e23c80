// The scan of a stretch of lines: the line analysis and the cut-outs of each
// line that may hold something, without the message they belong to.

#include "line_batch.h"

#include "harvest.h"
#include "line_reader.h"

namespace linksift {

void LineBatch::clear() {
  line_count = 0;
  found.clear();
  bytes.clear();
  ended = false;
  block_ended = false;
  failure = nullptr;
}

void LineBatch::reserve(std::size_t lines) {
  found.reserve(lines);
  bytes.reserve(kBatchBytesRoom);
}

namespace {

FoundLine::Range keep(LineBatch& batch, std::string_view text) {
  const FoundLine::Range range{static_cast<std::uint32_t>(batch.bytes.size()),
                               static_cast<std::uint32_t>(text.size())};
  batch.bytes.append(text);
  return range;
}

// The line's scans, and its cut-outs unless it is to be skipped; a line in
// which they find nothing is not kept.
void scan_line(std::string_view raw_line, const LineMarks& marks, std::size_t index,
               LineBatch& batch) {
  if (line_has_no_candidates(raw_line, marks)) return;
  LineScan scan;
  scan_markers(raw_line, marks, scan);
  FoundLine found;
  found.index = index;
  found.header = classify_header(raw_line);
  found.list_line = scan.list_line();
  if (found.list_line || found.header != Header::none) {
    if (found.header == Header::sender || found.header == Header::subject) {
      found.raw_line = keep(batch, raw_line);
    }
    batch.found.push_back(found);
    return;
  }
  const Item mail = cut_mail(raw_line, scan.at_pos);
  const Item link = cut_home(raw_line, scan.link_pos);
  if (mail.text.empty() && link.text.empty()) return;
  found.mail = {mail.kind, keep(batch, mail.text)};
  found.link = {link.kind, keep(batch, link.text)};
  batch.found.push_back(found);
}

}  // namespace

// Implementation details: the lines that lie whole in the reader's buffer
// are taken in place, a line that does not is read alone; the batch's index
// of a line is the reader's count of lines before it, less those before the
// batch. Without `whole`, one such step is made.
void scan_lines(LineReader& reader, std::size_t most, bool whole, LineBatch& batch) {
  batch.clear();
  const std::uint64_t first = reader.line_count();
  const auto take = [&](std::string_view raw_line, const LineMarks& marks) {
    scan_line(raw_line, marks, static_cast<std::size_t>(reader.line_count() - 1 - first), batch);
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

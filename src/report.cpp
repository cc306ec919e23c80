// The page frame, group headers and entries, and the one page escaper.

#include "report.h"

#include <array>
#include <cassert>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bytes16.h"
#include "system_threads.h"

namespace linksift {

namespace {

constexpr std::string_view kDashes =
    "-------------------------------------------------------------------------"
    "------";
static_assert(kDashes.size() == 79);
constexpr std::string_view kLineEnd = "\r\n";

// The page head: each row is written as a line, except where it continues.
struct PageRow {
  std::string_view text;
  bool ends_line;
};
constexpr PageRow kPageHead[] = {
    {"<HTML>", true},
    {"<HEAD>", true},
    {"<TITLE>ZEL447 AutoLinks</TITLE>", true},
    {"</HEAD>", true},
    {"<BODY>", true},
    {"<BODY BACKGROUND=\"data/back_normal.jpg\" BGCOLOR=\"#091A40\"", true},
    {" TEXT=\"#FFFFFF\" LINK=\"#DDDD00\"", false},
    {" ALINK=\"#FFFF00\" VLINK=\"#888800\">", true},
    {"</BODY>", true},
    {"<MENU>", true},
};
constexpr std::string_view kPageTail[] = {"</MENU>", "</HTML>"};

// The bits of the sixteen bytes whose byte needs an escape.
#if LINKSIFT_BYTES16
struct EscapesInBlock {
  unsigned operator()(bytes16::Bytes v) const {
    using namespace bytes16;
    // Outside 0x20 to 0x7E: v - 0x20 above 0x5E.
    const unsigned inside = mask(less_equal(add(v, splat('\xe0')), splat('\x5e')));
    // " and &, < and >: two pairs a bit apart.
    const Bytes markup = or_(eq(or_(v, splat('\x04')), splat('&')),
                             eq(or_(v, splat('\x02')), splat('>')));
    const unsigned bits = (~inside & 0xFFFFu) | mask(markup);
    if (bits == 0) return 0;
    // The control bytes that stay.
    const auto is = [v](char c) { return eq(v, splat(c)); };
    return bits & ~mask(or_(or_(is('\0'), is('\t')), or_(is('\n'), is('\r'))));
  }
};
#endif

// The first position from `i` on whose byte needs an escape; text.size()
// when there is none. A byte needs one when the page cannot take it as it
// is: & < > ", a control byte other than TAB, LF and CR (NUL never reaches
// the page: lines drop it), and DEL and every byte 0x80 to 0xFF.
inline std::size_t next_to_escape(std::string_view text, std::size_t i) {
#if LINKSIFT_BYTES16
  const EscapesInBlock escapes_in_block;
  const std::size_t size = text.size();
  for (; i + 16 <= size; i += 16) {
    const unsigned bits = escapes_in_block(bytes16::load(text.data() + i));
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  if (i >= size) return size;
  const unsigned bits = bytes16::last_bits(text.data(), i, size, escapes_in_block);
  return bits != 0 ? i + static_cast<std::size_t>(__builtin_ctz(bits)) : size;
#else
  const auto needs_escape = [](unsigned char b) {
    if (b < 0x20) return b != 0 && b != '\t' && b != '\n' && b != '\r';
    return b >= 0x7F || b == '&' || b == '<' || b == '>' || b == '"';
  };
  for (; i < text.size(); ++i) {
    if (needs_escape(byte_at(text, i))) break;
  }
  return i;
#endif
}

// What the page writes for each byte that needs an escape: the entity of
// & < > ", else the character reference of the byte's code page 437 glyph,
// "&#9786;" for 0x01.
struct PageEscapes {
  std::string_view of[256];
  char text[256][12] = {};

  PageEscapes() {
    for (int b = 0; b < 256; ++b) {
      const int n = std::snprintf(text[b], sizeof text[b], "&#%u;",
                                  static_cast<unsigned>(cp437_code_point(static_cast<unsigned char>(b))));
      of[b] = std::string_view(text[b], static_cast<std::size_t>(n));
    }
    of[static_cast<unsigned char>('&')] = "&amp;";
    of[static_cast<unsigned char>('<')] = "&lt;";
    of[static_cast<unsigned char>('>')] = "&gt;";
    of[static_cast<unsigned char>('"')] = "&quot;";
  }
};

// Built before the program's first line: the code page's glyphs are
// constants.
const PageEscapes kPageEscapes;

// Hands the page form of `text` to `put` (a pointer and a size), run by
// run, from its first byte to escape, `first`, on.
template <typename Put>
void escape_for_page(std::string_view text, std::size_t first, Put put) {
  std::size_t run = 0;  // start of the bytes that pass unchanged
  for (std::size_t i = first; i < text.size(); i = next_to_escape(text, i + 1)) {
    put(text.data() + run, i - run);
    const std::string_view escape = kPageEscapes.of[byte_at(text, i)];
    put(escape.data(), escape.size());
    run = i + 1;
  }
  put(text.data() + run, text.size() - run);
}

// Copies `bytes` to `at` and moves `at` past them.
LINKSIFT_ALWAYS_INLINE void put(char*& at, std::string_view bytes) { at = put_bytes(at, bytes); }

// A text for the page: the text, where its first byte to escape stands
// (its size when none does), and the size of its page form.
struct PageText {
  std::string_view text;
  std::size_t first_escape;
  std::size_t size;

  explicit PageText(std::string_view of)
      : text(of), first_escape(next_to_escape(of, 0)), size(of.size()) {
    for (std::size_t i = first_escape; i < text.size(); i = next_to_escape(text, i + 1)) {
      size += kPageEscapes.of[byte_at(text, i)].size() - 1;
    }
  }
  // A text known to need no escape is not looked at again.
  PageText(std::string_view of, ItemShape shape)
      : text(of), first_escape(of.size()), size(of.size()) {
    if (!shape.page_plain) *this = PageText(of);
  }
};

// Puts the page form of `text` at `at`.
void put_page_text(char*& at, const PageText& text) {
  if (text.first_escape == text.text.size()) {
    put(at, text.text);
    return;
  }
  escape_for_page(text.text, text.first_escape,
                  [&at](const char* bytes, std::size_t size) { put(at, {bytes, size}); });
}

// Puts the page form of `text` at `at` twice, with `between` between them:
// the text is escaped once.
void put_page_text_twice(char*& at, const PageText& text, std::string_view between) {
  char* const first = at;
  put_page_text(at, text);
  put(at, between);
  put(at, {first, text.size});
}

}  // namespace

// Implementation details: both looks in one pass over the text.
ItemShape item_shape(std::string_view text) {
#if LINKSIFT_BYTES16
  using namespace bytes16;
  const EscapesInBlock escapes_in_block;
  const auto breaks_in_block = [](Bytes v) {
    return mask(or_(eq(v, splat('\r')), eq(v, splat('\n'))));
  };
  const std::size_t size = text.size();
  unsigned escapes = 0;
  unsigned breaks = 0;
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const Bytes v = load(text.data() + i);
    escapes |= escapes_in_block(v);
    breaks |= breaks_in_block(v);
  }
  if (i < size) {
    escapes |= last_bits(text.data(), i, size, escapes_in_block);
    breaks |= last_bits(text.data(), i, size, breaks_in_block);
  }
  return {escapes == 0, breaks == 0};
#else
  return {next_to_escape(text, 0) == text.size(), !has_line_break(text)};
#endif
}

void append_page_text(Text& out, std::string_view text) {
  escape_for_page(text, next_to_escape(text, 0),
                  [&out](const char* bytes, std::size_t size) { out.append(bytes, size); });
}

namespace {

// What link_target puts before the link: "http://" or nothing.
std::string_view link_target_prefix(std::string_view link) {
  if (starts_with_folded(link, "http://") || starts_with_folded(link, "https://")) return {};
  return "http://";
}

constexpr std::string_view kBreak = "<BR>";
constexpr std::string_view kLinkEnd = "</A><BR>";
constexpr std::string_view kTargetEnd = "\">";
constexpr std::string_view kGroupStart = "<LI>";
constexpr std::string_view kMailTarget = "<A HREF=\"mailto:";
constexpr std::string_view kHomeLink = "Home: <A HREF=\"";

constexpr std::string_view kGroupLead = "- ";
constexpr std::string_view kLead = "  ";

}  // namespace

Text link_target(std::string_view link) { return Text(link_target_prefix(link)) + Text(link); }

namespace {

// The sender and subject lines of a group whose header a record gives.
struct GroupLines {
  std::string_view from;
  std::string_view subject;
  ItemShape from_shape;
  ItemShape subject_shape;
};

// The list and page bytes of one record: the header of its group when it
// has one, then its entry; their sizes are known before a byte is put.
class RecordText {
 public:
  RecordText(const GroupLines* group, ItemKind kind, std::string_view item, ItemShape shape)
      : kind_(kind),
        with_group_(group != nullptr),
        item_(item),
        shown_(item, shape),
        from_(group != nullptr ? group->from : std::string_view{},
              group != nullptr ? group->from_shape : kPlain),
        subject_(group != nullptr ? group->subject : std::string_view{},
                 group != nullptr ? group->subject_shape : kPlain) {
    const std::string_view label = this->label();
    list_size_ = label.size() + item.size() + kLineEnd.size();
    switch (kind_) {
      case ItemKind::mail:
        page_size_ = label.size() + kMailTarget.size() + 2 * shown_.size + kTargetEnd.size() +
                     kLinkEnd.size();
        break;
      case ItemKind::packet_mail:
        page_size_ = label.size() + shown_.size + kBreak.size();
        break;
      case ItemKind::home:
        prefix_ = link_target_prefix(item);
        page_size_ = kHomeLink.size() + prefix_.size() + 2 * shown_.size + kTargetEnd.size() +
                     kLinkEnd.size();
        break;
    }
    page_size_ += kLineEnd.size();
    if (with_group_) {
      list_size_ += kDashes.size() + from_.text.size() + subject_.text.size() + 3 * kLineEnd.size();
      page_size_ += kGroupStart.size() + from_.size + subject_.size +
                    2 * (kBreak.size() + kLineEnd.size());
    }
  }

  std::size_t list_size() const { return list_size_; }
  std::size_t page_size() const { return page_size_; }

  // The entry's line on the screen begins with this, the list's with the
  // same without its two blanks.
  static std::string_view lead(ItemKind kind) {
    switch (kind) {
      case ItemKind::mail:
        return "  E-Mail: ";
      case ItemKind::packet_mail:
        return "  PR-Mail: ";
      case ItemKind::home:
        break;
    }
    return "  Home: ";
  }

  // Puts list_size() bytes at `list` and page_size() bytes at `page`.
  void put_at(char* list, char* page) const {
    if (with_group_) {
      put(list, kDashes);
      put(list, kLineEnd);
      put(page, kGroupStart);
      for (const PageText* line : {&from_, &subject_}) {
        put(list, line->text);
        put(list, kLineEnd);
        put_page_text(page, *line);
        put(page, kBreak);
        put(page, kLineEnd);
      }
    }
    const std::string_view label = this->label();
    put(list, label);
    put(list, item_);
    put(list, kLineEnd);
    switch (kind_) {
      case ItemKind::mail:
        put(page, label);
        put(page, kMailTarget);
        put_page_text_twice(page, shown_, kTargetEnd);
        put(page, kLinkEnd);
        break;
      case ItemKind::packet_mail:
        put(page, label);
        put_page_text(page, shown_);
        put(page, kBreak);
        break;
      case ItemKind::home:
        put(page, kHomeLink);
        put(page, prefix_);
        put_page_text_twice(page, shown_, kTargetEnd);
        put(page, kLinkEnd);
        break;
    }
    put(page, kLineEnd);
  }

 private:
  static constexpr ItemShape kPlain{true, true};

  std::string_view label() const { return lead(kind_).substr(kLead.size()); }

  ItemKind kind_;
  bool with_group_;
  std::string_view item_;
  PageText shown_;
  PageText from_;
  PageText subject_;
  std::string_view prefix_;
  std::size_t list_size_ = 0;
  std::size_t page_size_ = 0;
};

ItemKind mail_item_kind(std::string_view mail_kind) {
  return mail_kind == "E-" ? ItemKind::mail : ItemKind::packet_mail;
}

}  // namespace

// The thread that composes the register's, the list's and the page's
// records, and where the screen log is written behind too, their screen
// lines. The run's thread hands it records in chunks (the item as the
// register keeps it, the group's lines copied); the thread composes them
// into buffers of its own and hands each full buffer back, and the run's
// thread gives it to the channel (or the console), which writes it behind.
// So every failure of a channel is raised on the run's thread, by the
// channel itself. The thread needs no memory once it runs (but for a buffer
// given back smaller than the record it is to take), and raises nothing: a
// failure there is raised on the run's thread too.
class ReportWriter::RecordsBehind {
 public:
  // The largest record the thread is given: a larger one is composed by the
  // run's thread once the thread has written every record before it.
  static constexpr std::size_t kBufferSize = BufferedWriter::kBehindBufferSize;
  static constexpr std::size_t kMostRecord = kBufferSize / 4;

  RecordsBehind(TextChannels& channels, Console& console, bool with_screen)
      : channels_(channels), console_(console) {
    outputs_ = {&register_, &list_, &page_};
    if (with_screen) outputs_.push_back(&screen_);
    free_chunks_.reserve(kChunks);
    for (Chunk& chunk : chunks_) {
      chunk.records.reserve(kRecordsPerChunk);
      chunk.group_bytes.resize(kGroupBytesPerChunk);
      free_chunks_.push_back(&chunk);
    }
    for (Output* output : outputs()) {
      output->buffer.resize(kBufferSize);
      output->spares.reserve(kBuffersPerOutput);
      output->spares.emplace_back(kBufferSize);
    }
    list_.channel = kListChannel;
    page_.channel = kPageChannel;
    register_.channel = kRegisterChannel;
    screen_.channel = kScreen;
    filling_ = take_free_chunk_now();
    thread_ = start_thread_apart_from_signals([this] { run(); });
  }

  ~RecordsBehind() {
    try {
      drain(true);
    } catch (...) {
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    thread_wakes_.notify_one();
    thread_.join();
  }

  RecordsBehind(const RecordsBehind&) = delete;
  RecordsBehind& operator=(const RecordsBehind&) = delete;

  // Whether a record of the item, with the group's lines when `group`, is
  // small enough for the thread, however its bytes are escaped; where the
  // thread writes the screen's lines, whether each of them holds no CR and
  // no LF (`unbroken`), as the buffers it fills take them.
  bool takes(std::string_view item, const MessageContext* group, bool unbroken) const {
    if (screen() && !unbroken) return false;
    std::size_t texts = 3 * item.size();
    if (group != nullptr) texts += 2 * (group->from_line.size() + group->subject_line.size());
    return texts <= kMostRecord / 8 - 64;
  }
  // Whether the thread writes the screen's lines of the records it takes.
  bool screen() const { return outputs_.size() == 4; }

  // Hands the thread a record. Raises the failure of a channel that came up
  // with an earlier buffer.
  void add(ItemKind kind, std::string_view item, ItemShape shape, const MessageContext* group) {
    std::size_t group_size = 0;
    if (group != nullptr) group_size = group->from_line.size() + group->subject_line.size();
    if (filling_->records.size() == kRecordsPerChunk ||
        kGroupBytesPerChunk - filling_->group_used < group_size) {
      hand_chunk();
    }
    // Set field by field where it is kept: a record built aside and copied
    // would be read back whole before its parts are stored.
    Record& record = filling_->records.emplace_back();
    record.item = item.data();
    record.item_size = static_cast<std::uint32_t>(item.size());
    record.kind = kind;
    record.shape = shape;
    record.with_group = group != nullptr;
    if (group != nullptr) {
      record.from_shape = group->from_shape;
      record.subject_shape = group->subject_shape;
      record.group_at = static_cast<std::uint32_t>(filling_->group_used);
      record.from_size = static_cast<std::uint32_t>(group->from_line.size());
      record.subject_size = static_cast<std::uint32_t>(group->subject_line.size());
      char* at = filling_->group_bytes.data() + filling_->group_used;
      at = put_bytes(at, group->from_line);
      put_bytes(at, group->subject_line);
      filling_->group_used += group_size;
    }
    if (buffers_filled_.load(std::memory_order_acquire)) write_filled();
    raise_failure();
  }

  // Returns once every record handed is composed and written on its
  // channel; raises the first failure on the way, unless `quietly`.
  void drain(bool quietly) {
    if (!filling_->records.empty()) hand_chunk();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      drain_asked_ = true;
    }
    thread_wakes_.notify_one();
    wait_for([this] { return !drain_asked_; });
    if (!quietly) raise_failure();
  }

 private:
  static constexpr std::size_t kChunks = 4;
  static constexpr std::size_t kRecordsPerChunk = 1024;
  static constexpr std::size_t kGroupBytesPerChunk = 64 * 1024;
  // Each output has two buffers on this side: one is filled while the
  // other is on its way to the channel, which gives one of its own back.
  static constexpr std::size_t kBuffersPerOutput = 2;

  // A queue that holds at most N, so that adding to it needs no memory.
  template <typename T, std::size_t N>
  class Ring {
   public:
    bool empty() const { return count_ == 0; }
    T& front() { return items_[first_]; }
    void pop_front() {
      first_ = (first_ + 1) % N;
      --count_;
    }
    // REQUIRES: fewer than N are held.
    void push_back(T item) {
      assert(count_ < N);
      items_[(first_ + count_) % N] = std::move(item);
      ++count_;
    }

   private:
    std::array<T, N> items_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  };

  struct Record {
    const char* item;
    std::uint32_t item_size;
    ItemKind kind;
    ItemShape shape;
    bool with_group;
    ItemShape from_shape;
    ItemShape subject_shape;
    std::uint32_t group_at;  // the sender line in the chunk's group bytes,
    std::uint32_t from_size;  // the subject line right after it
    std::uint32_t subject_size;
  };
  struct Chunk {
    std::vector<Record> records;
    std::vector<char> group_bytes;
    std::size_t group_used = 0;
  };
  // The buffers of one output: the thread's own, being filled; the full
  // ones waiting for the run's thread; the spare ones for the thread.
  struct Output {
    int channel = 0;
    std::vector<char> buffer;  // the thread's alone
    std::size_t used = 0;
    Ring<std::pair<std::vector<char>, std::size_t>, kBuffersPerOutput> filled;
    std::vector<std::vector<char>> spares;  // never more than kBuffersPerOutput
  };
  struct Quit {};

  Chunk* take_free_chunk_now() {
    Chunk* chunk = free_chunks_.back();
    free_chunks_.pop_back();
    return chunk;
  }

  // On the run's thread: hands the chunk being filled to the thread and
  // takes a free one, waiting for it when the thread has all of them.
  void hand_chunk() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      full_chunks_.push_back(filling_);
      filling_ = nullptr;
    }
    thread_wakes_.notify_one();
    wait_for([this] { return !free_chunks_.empty(); });
    const std::lock_guard<std::mutex> lock(mutex_);
    filling_ = take_free_chunk_now();
  }

  // On the run's thread: waits until `ready` (asked under the lock), and
  // meanwhile gives every full buffer to its channel.
  template <typename Ready>
  void wait_for(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (any_filled()) {
        lock.unlock();
        write_filled();
        lock.lock();
        continue;
      }
      if (ready()) return;
      run_wakes_.wait(lock);
    }
  }

  // On the run's thread: gives the full buffers to their channels, and the
  // buffers the channels leave back to the thread. The first failure of a
  // channel waits for raise_failure: every buffer is given all the same,
  // so that the thread never waits for one.
  void write_filled() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      Output* output = nullptr;
      for (Output* each : outputs()) {
        if (!each->filled.empty()) {
          output = each;
          break;
        }
      }
      if (output == nullptr) {
        buffers_filled_.store(false, std::memory_order_relaxed);
        return;
      }
      auto [buffer, size] = std::move(output->filled.front());
      output->filled.pop_front();
      lock.unlock();
      try {
        if (output->channel == kScreen) {
          console_.log_filled(buffer, size);
        } else {
          channels_.write_filled(output->channel, buffer, size);
        }
      } catch (...) {
        if (!failure_) failure_ = std::current_exception();
      }
      lock.lock();
      output->spares.push_back(std::move(buffer));
      lock.unlock();
      thread_wakes_.notify_one();
    }
  }

  void raise_failure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!thread_failed_.load(std::memory_order_relaxed)) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (thread_failure_ && !thread_failure_raised_) {
      thread_failure_raised_ = true;
      std::rethrow_exception(thread_failure_);
    }
  }

  // The thread: composes the chunks in the order they came; asked to drain,
  // hands on what its buffers hold once no chunk waits.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      thread_wakes_.wait(lock, [this] { return !full_chunks_.empty() || drain_asked_ || quit_; });
      if (!full_chunks_.empty()) {
        Chunk* const chunk = full_chunks_.front();
        full_chunks_.pop_front();
        const bool composes = thread_failure_ == nullptr;
        lock.unlock();
        bool quit = false;
        std::exception_ptr failure;
        try {
          if (composes) compose(*chunk);
        } catch (const Quit&) {
          quit = true;
        } catch (...) {
          // Out of memory for a buffer: the records from here on are
          // dropped, and the run's thread raises the failure.
          failure = std::current_exception();
        }
        chunk->records.clear();
        chunk->group_used = 0;
        lock.lock();
        if (failure && !thread_failure_) {
          thread_failure_ = failure;
          thread_failed_.store(true, std::memory_order_relaxed);
        }
        free_chunks_.push_back(chunk);
        run_wakes_.notify_one();
        if (quit) return;
        continue;
      }
      if (drain_asked_) {
        for (Output* output : outputs()) hand_on(*output);
        drain_asked_ = false;
        run_wakes_.notify_one();
        continue;
      }
      if (quit_) return;
    }
  }

  void compose(const Chunk& chunk) {
    for (const Record& record : chunk.records) {
      GroupLines group;
      if (record.with_group) {
        const std::string_view lines(chunk.group_bytes.data() + record.group_at,
                                     record.from_size + record.subject_size);
        group = {lines.substr(0, record.from_size), lines.substr(record.from_size),
                 record.from_shape, record.subject_shape};
      }
      const RecordText text(record.with_group ? &group : nullptr, record.kind,
                            std::string_view(record.item, record.item_size), record.shape);
      // Every room first: a record goes into every buffer or none.
      const std::string_view item(record.item, record.item_size);
      const std::size_t line_size = item.size() + kLineEnd.size();
      const std::string_view lead = RecordText::lead(record.kind);
      std::size_t screen_size = 0;
      if (screen()) {
        screen_size = lead.size() + item.size() + kLineEnd.size();
        if (record.with_group) {
          screen_size += kGroupLead.size() + kLead.size() + group.from.size() +
                         group.subject.size() + 2 * kLineEnd.size();
        }
      }
      char* line = room(register_, line_size);
      char* const list = room(list_, text.list_size());
      char* const page = room(page_, text.page_size());
      char* shown = screen() ? room(screen_, screen_size) : nullptr;
      put(line, item);
      put(line, kLineEnd);
      text.put_at(list, page);
      register_.used += line_size;
      list_.used += text.list_size();
      page_.used += text.page_size();
      if (screen()) {
        if (record.with_group) {
          put_line(shown, kGroupLead, group.from);
          put_line(shown, kLead, group.subject);
        }
        put_line(shown, lead, item);
        screen_.used += screen_size;
      }
    }
  }

  static void put_line(char*& at, std::string_view lead, std::string_view text) {
    put(at, lead);
    put(at, text);
    put(at, kLineEnd);
  }

  // On the thread: room for `size` bytes in the output's buffer, which is
  // handed on first when it is short.
  char* room(Output& output, std::size_t size) {
    if (output.buffer.size() - output.used < size) {
      std::unique_lock<std::mutex> lock(mutex_);
      hand_on(output);
      thread_wakes_.wait(lock, [&] { return !output.spares.empty() || quit_; });
      if (output.spares.empty()) throw Quit{};
      output.buffer = std::move(output.spares.back());
      output.spares.pop_back();
      output.used = 0;
      // A buffer given back smaller than the records it takes: the one
      // the channel had of its own. It is never smaller than a record the
      // thread is given.
      if (output.buffer.size() < size) output.buffer.resize(kBufferSize);
    }
    return output.buffer.data() + output.used;
  }

  // Under the lock: the output's bytes go to the run's thread.
  void hand_on(Output& output) {
    if (output.used == 0) return;
    output.filled.push_back({std::move(output.buffer), output.used});
    output.buffer.clear();
    output.used = 0;
    buffers_filled_.store(true, std::memory_order_release);
  }

  // The channel number that stands for the screen log.
  static constexpr int kScreen = -1;

  TextChannels& channels_;
  Console& console_;
  std::mutex mutex_;
  std::condition_variable thread_wakes_;
  std::condition_variable run_wakes_;
  std::array<Chunk, kChunks> chunks_;
  std::vector<Chunk*> free_chunks_;
  Ring<Chunk*, kChunks> full_chunks_;
  Chunk* filling_ = nullptr;  // the run's thread's alone
  // The register's line of each item, as the register writes it itself
  // where no thread composes: the item and CR LF.
  Output register_;
  Output list_;
  Output page_;
  Output screen_;
  std::vector<Output*> outputs_;  // the screen's last, where the thread writes it

  const std::vector<Output*>& outputs() const { return outputs_; }
  // Under the lock.
  bool any_filled() {
    for (Output* output : outputs()) {
      if (!output->filled.empty()) return true;
    }
    return false;
  }
  std::atomic<bool> buffers_filled_{false};
  std::exception_ptr failure_;  // the run's thread's alone
  std::exception_ptr thread_failure_;  // the thread's own, under the lock
  bool thread_failure_raised_ = false;
  std::atomic<bool> thread_failed_{false};  // thread_failure_ is set
  bool drain_asked_ = false;
  bool quit_ = false;
  std::thread thread_;  // started last, when all it uses is there
};

ReportWriter::ReportWriter(TextChannels& channels, Console& console)
    : channels_(channels), console_(console) {
  for (const int channel : {kRegisterChannel, kListChannel, kPageChannel}) {
    if (!channels_.writes_behind(channel)) return;
  }
  try {
    behind_ = std::make_unique<RecordsBehind>(channels_, console_, console_.log_writes_behind());
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
}

ReportWriter::~ReportWriter() = default;

void ReportWriter::write_head() {
  for (const PageRow& row : kPageHead) {
    if (row.ends_line) {
      channels_.write_line(kPageChannel, row.text);
    } else {
      channels_.write_text(kPageChannel, row.text);
    }
  }
}

void ReportWriter::write_tail() {
  finish_records();
  for (std::string_view row : kPageTail) channels_.write_line(kPageChannel, row);
}

void ReportWriter::finish_records() {
  if (behind_) behind_->drain(false);
}

void ReportWriter::compose_mail_item(MessageContext& context, std::string_view mail_kind,
                                     std::string_view address, ItemShape shape) {
  compose(context, mail_item_kind(mail_kind), address, shape);
}

void ReportWriter::compose_home_item(MessageContext& context, std::string_view link,
                                     ItemShape shape) {
  compose(context, ItemKind::home, link, shape);
}

void ReportWriter::compose(MessageContext& context, ItemKind kind, std::string_view item,
                           ItemShape shape) {
  const bool with_group = !context.group_written;
  if (with_group) {
    context.group_written = true;
    context.settle();
  }
  pending_.kind = kind;
  pending_.shape = shape;
  pending_.group = with_group ? &context : nullptr;
  pending_.behind = behind_ != nullptr;
  pending_.screen_behind = false;
  if (behind_) {
    // A text not known to hold no line break is looked at, where it matters.
    const auto unbroken = [](bool known, std::string_view text) {
      return known || !has_line_break(text);
    };
    const bool all_unbroken =
        !behind_->screen() ||
        (unbroken(shape.unbroken, item) &&
         (!with_group || (unbroken(context.from_shape.unbroken, context.from_line) &&
                          unbroken(context.subject_shape.unbroken, context.subject_line))));
    if (behind_->takes(item, pending_.group, all_unbroken)) {
      pending_.screen_behind = behind_->screen();
      if (!pending_.screen_behind) set_screen_lines(context, kind, item, shape);
      return;
    }
    // Written here, after every record the thread has.
    behind_->drain(false);
    pending_.behind = false;
  }
  set_screen_lines(context, kind, item, shape);
  const GroupLines group{context.from_line, context.subject_line, context.from_shape,
                         context.subject_shape};
  const RecordText text(with_group ? &group : nullptr, kind, item, shape);
  list_begin_ = channels_.reserve_text(kListChannel, text.list_size());
  page_begin_ = channels_.reserve_text(kPageChannel, text.page_size());
  text.put_at(list_begin_, page_begin_);
  list_size_ = text.list_size();
  page_size_ = text.page_size();
}

void ReportWriter::set_screen_lines(const MessageContext& context, ItemKind kind,
                                    std::string_view item, ItemShape shape) {
  screen_lines_ = 0;
  if (pending_.group != nullptr) {
    set_screen_line(kGroupLead, context.from_line, context.from_shape.unbroken);
    set_screen_line(kLead, context.subject_line, context.subject_shape.unbroken);
  }
  set_screen_line(RecordText::lead(kind), item, shape.unbroken);
}

// Field by field, for the reason add gives.
void ReportWriter::set_screen_line(std::string_view lead, std::string_view text, bool unbroken) {
  ScreenLine& line = screen_[screen_lines_++];
  line.lead = lead;
  line.text = text;
  line.unbroken = unbroken;
}

void ReportWriter::write_item(std::string_view kept) {
  if (pending_.behind) {
    behind_->add(pending_.kind, kept, pending_.shape, pending_.group);
  } else {
    channels_.commit_text(kListChannel, list_size_);
    channels_.commit_text(kPageChannel, page_size_);
  }
  if (pending_.screen_behind) return;
  for (int i = 0; i < screen_lines_; ++i) {
    const ScreenLine& line = screen_[i];
    if (line.unbroken) {
      console_.log_joined_unbroken(line.lead, line.text);
    } else {
      console_.log_joined(line.lead, line.text);
    }
  }
}

}  // namespace linksift

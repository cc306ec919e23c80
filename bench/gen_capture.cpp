// gen_capture: writes a synthetic mailbox capture of a chosen size for the
// benchmarks, its links and addresses drawn from a pool of a chosen size.
//
// The capture looks like a session with a packet-radio mailbox: message
// lists, header blocks and bodies in German and English (code page 437
// umlauts), CR LF line ends. Every harvestable item stands alone on its line
// and is framed so that the tool cuts out exactly the pool's text, so a run
// over a big enough capture reports as many distinct items as the pool holds.
// Addresses the tool rejects ("#" in the route, "<...>", a trailing comma)
// appear as noise and never count. The same seed gives the same bytes.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Builds a mailbox text from random draws and writes it to a file or standard output. The main
// function checks the options, make_pool prepares the distinct items, and CaptureWriter writes a
// banner, then sessions of message lists and messages while there is room, then plain lines. The
// text passes through Output, which counts bytes and remembers the first failure; room() and the
// pacing in draw() rely on that count. One Random serves pool and writer, so adding, dropping or
// reordering a single draw changes what follows it for the same seed.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinSize = kMiB;
// 1,073,741,824 bytes, itself still accepted: main refuses only larger values.
constexpr std::uint64_t kMaxSize = 1024 * kMiB;
constexpr std::uint64_t kMinDistinct = 100;
// Keeps the pool within the 32-bit indexes of order_ and within the 32-bit doubling of the count
// in make_pool.
constexpr std::uint64_t kMaxDistinct = 1000000;

// No list block or message comes near this many bytes, so a block is only
// begun while this much room is left; the rest is filled with plain lines.
constexpr std::uint64_t kBlockReserve = 16 * 1024;

// The pool is meant to be in use by this share of the capture, so that the
// last part holds repeats only and the count of distinct items is reached.
constexpr double kPoolCoverShare = 0.85;

// The defaults and limits in this text are repeated by hand: the limits from the constants above,
// the defaults from the starting values in main.
constexpr std::string_view kUsage =
    "usage: gen_capture [--size SIZE] [--distinct N] [--seed S] "
    "[--output FILE]\n"
    "  --size SIZE     1M to 1G, suffix K, M or G (1M = 1,048,576 bytes); "
    "default 100M\n"
    "  --distinct N    items in the pool, 100 to 1000000; default 200\n"
    "  --seed S        seed of the generator; default 1\n"
    "  --output FILE   where the capture goes, - for standard output; "
    "default capture.txt\n";

// ---------------------------------------------------------------------------
// Random numbers: splitmix64, small and fast, and the same on every machine.

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // Moves the state on by a fixed odd step, wrapping at 2^64, and returns a scrambled copy of it.
  // The state itself is never scrambled, so seed 0 works like any other and the sequence repeats
  // only after 2^64 calls.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // 0 to n-1. REQUIRES: n > 0. The bias of the multiply is far below what a
  // benchmark input could notice.
  std::uint32_t below(std::uint32_t n) {
    // Scales the upper 32 bits to the range instead of taking a remainder. With upper bits
    // 0x80000000, half of 2^32, and n = 10, the product shifted down gives 5. The product of two
    // 32-bit values fits in 64 bits.
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }
  // Both ends are included: between(1, 3) is 1 + below(3), so 1, 2 or 3. Needs low <= high, and
  // the full 32-bit range would make the argument of below wrap to 0.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + below(high - low + 1);
  }
  // below(100) gives 0 to 99, so 0 percent never holds and 100 always does. One number is used up
  // either way, which keeps the sequence independent of the percentage.
  bool chance(unsigned percent) { return below(100) < percent; }
  // Keeps 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result can be
  // 0 but never 1, which draw() needs when it turns it into an index.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Uses up exactly one number. An entry that stands twice in a table is therefore twice as
  // likely, which several tables below make use of.
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(static_cast<std::uint32_t>(N))];
  }
  // The vector must not be empty, since below needs n > 0. The reference points into the vector
  // and is good only until the vector changes.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(static_cast<std::uint32_t>(items.size()))];
  }

 private:
  std::uint64_t state_;
};

// ---------------------------------------------------------------------------
// Word material. Umlauts are code page 437 bytes; every escape closes its
// literal so that a following letter is never read as a hex digit.

constexpr std::string_view kGermanWords[] = {
    "die", "der", "das", "und", "ist", "nicht", "auch", "noch", "mit",
    "f\x81" "r", "auf", "bei", "wir", "ich", "habe", "heute", "morgen",
    "Relais", "Antenne", "Empf\x84" "nger", "Sender", "Frequenz", "Runde",
    "Treffen", "Ortsverband", "Mailbox", "Packet", "Digipeater",
    "Funkbetrieb", "Kurzwelle", "UKW", "Bake", "Leistung", "gr\x94" "\xE1" "er",
    "\x9A" "bertragung", "\x8E" "nderung", "\x99" "ffnungszeiten",
    "Stra\xE1" "e", "sch\x94" "n", "w\x84" "hrend", "\x81" "ber",
    "m\x94" "chte", "Gr\x81" "\xE1" "e", "n\x84" "chste", "Woche", "Samstag",
    "Sonntag", "Montag", "Abend", "Uhr", "bitte", "danke", "vielen", "Dank",
    "neue", "alte", "Software", "Version", "Firmware", "funktioniert",
    "leider", "wieder", "schon", "jetzt", "dann", "wenn", "weil", "dass",
    "hier", "dort", "alle", "einige", "viele", "Probleme", "L\x94" "sung",
    "Fehler", "gefunden", "getestet", "Messung", "Ergebnis",
    "Stromversorgung", "Netzteil", "Kabel", "Stecker", "Koax",
    "D\x84" "mpfung", "Wetter", "Sonne", "Aktivit\x84" "t", "Ausbreitung",
    "Verbindung", "Station", "Rufzeichen", "Pr\x81" "fung", "Lizenz", "Kurs",
    "Vortrag", "Fieldday", "Kontest", "Diplom", "QSL-Karte", "Logbuch",
    "Mitglieder", "Vorstand", "Kasse", "Beitrag", "Jahr", "zusammen",
    "gemeinsam", "eigentlich", "vielleicht", "ungef\x84" "hr",
    "\x84" "hnlich", "nat\x81" "rlich", "m\x94" "glich", "gew\x81" "nscht",
    "erkl\x84" "rt", "H\x94" "he", "K\x84" "lte", "W\x84" "rme",
    "Gel\x84" "nde", "sp\x84" "ter", "fr\x81" "her", "Gro\xE1" "raum",
    "\x9A" "berraschung", "\x99" "sterreich", "\x8E" "rger", "Mast",
    "Rotor", "Dipol", "Beam", "Band", "Rauschen", "Signal", "Rapport",
    "gut", "prima", "toll", "wirklich", "etwas", "mehr", "weniger", "sehr",
};

// As with the German words, no entry holds "@", ":", "/" or ".", so a line made of them cannot
// pass for a link or an address. A new word must keep to that, or plain text would add items that
// the pool does not know.
constexpr std::string_view kEnglishWords[] = {
    "the", "and", "is", "not", "also", "with", "for", "on", "at", "we",
    "I", "have", "today", "tomorrow", "repeater", "antenna", "receiver",
    "transmitter", "frequency", "net", "meeting", "club", "mailbox",
    "packet", "digipeater", "operation", "shortwave", "beacon", "power",
    "weekend", "Saturday", "Sunday", "evening", "please", "thanks", "new",
    "old", "software", "version", "firmware", "works", "again", "already",
    "now", "then", "when", "because", "that", "here", "there", "all",
    "some", "many", "problems", "solution", "error", "found", "tested",
    "measurement", "result", "supply", "cable", "connector", "coax", "loss",
    "weather", "activity", "propagation", "contact", "station", "callsign",
    "exam", "licence", "course", "talk", "field", "contest", "award",
    "card", "log", "members", "committee", "year", "together", "maybe",
    "about", "similar", "possible", "band", "noise", "signal", "report",
    "good", "nice", "great", "really", "mast", "rotator", "dipole", "beam",
    "tower", "ground", "radials", "tuner", "match", "QRP", "portable",
    "summit", "island", "pile-up", "split", "conditions", "opening",
};

// Shown to the reader in the banner and under messages, so code page 437 umlauts are fine here;
// addresses take their names from kAsciiNames.
constexpr std::string_view kFirstNames[] = {
    "Hans", "Klaus", "J\x94" "rg", "J\x81" "rgen", "G\x81" "nter", "Uwe",
    "Peter", "Bernd", "Stefan", "Michael", "Thomas", "Andreas", "Wolfgang",
    "Dieter", "Helmut", "Ralf", "Frank", "Sabine", "Petra", "Monika",
    "Bj\x94" "rn", "S\x94" "ren", "John", "Dave", "Mike", "Steve", "Paul",
    "Chris", "Mark", "Sue",
};

// Names for the part before the "@", in lower-case ASCII with umlauts spelled out, as in "joerg".
// No entry may be empty, since mail_user takes the first letter of one.
constexpr std::string_view kAsciiNames[] = {
    "hans", "klaus", "joerg", "juergen", "guenter", "uwe", "peter", "bernd",
    "stefan", "michael", "thomas", "andreas", "wolfgang", "dieter", "helmut",
    "ralf", "frank", "sabine", "petra", "monika", "bjoern", "soeren", "john",
    "dave", "mike", "steve", "paul", "chris", "mark", "sue",
};

constexpr std::string_view kLastNames[] = {
    "meier", "mueller", "schmidt", "schulz", "becker", "wagner", "hoffmann",
    "koch", "richter", "klein", "wolf", "neumann", "schwarz", "zimmermann",
    "braun", "krueger", "hartmann", "lange", "smith", "jones", "taylor",
    "brown", "wilson", "evans",
};

constexpr std::string_view kMailRoles[] = {
    "info", "kontakt", "webmaster", "vorstand", "qsl", "net-control",
    "ov-musterstadt", "relais", "contest", "diplom", "kasse", "packet",
};

// Entries hold no dot. The number of dots in an Internet address is set by the functions that join
// these words, and that number decides its kind.
constexpr std::string_view kDomainWords[] = {
    "funk", "radio", "amateur", "dxclub", "relais", "ortsverband", "technik",
    "antennen", "kurzwelle", "packet", "digi", "mailbox", "contest", "qsl",
    "satellit", "hamnet", "bastler", "elektronik", "hobby", "sender", "bake",
    "messtechnik", "shop", "verein", "club", "online", "example",
    "musterstadt", "nordlicht", "bergland", "seeblick", "talstation",
    "weserfunk", "rheinwelle", "alpenfunk", "kuestenfunk", "heide", "moor",
    "waldrand", "hafen",
};

// "de" fills 3 of the 11 places, so it is drawn three times as often as another ending.
constexpr std::string_view kTopLevels[] = {
    "de", "de", "de", "org", "net", "com", "at", "ch", "eu", "nl", "info",
};

constexpr std::string_view kSubHosts[] = {
    "docs", "logs", "wiki", "forum", "ftp", "dl", "files", "home", "members",
};

// Putting one of these before the domain adds the second dot of an Internet address; an entry with
// a dot of its own would make three and turn the address into the packet kind.
constexpr std::string_view kMailHosts[] = {"mail", "post", "smtp", "mx"};

constexpr std::string_view kPathDirs[] = {
    "sdr", "software", "downloads", "bilder", "fieldday", "protokolle",
    "technik", "antennen", "relais", "news", "archiv", "2025", "2026",
    "logs", "docs", "einstieg", "projekte", "bauanleitung", "packet",
    "hamnet", "contest", "ergebnisse", "termine", "ov", "satellit",
};

constexpr std::string_view kPathFiles[] = {
    "index.html", "liste.pdf", "schaltplan.png", "anleitung.pdf",
    "software.html", "readme.txt", "bericht.htm", "wasserfall.htm",
    "termine.html", "ergebnis.txt", "setup.zip", "karte.gif",
};

// "DL" stands twice among the 24 entries and so comes up twice as often as the others.
constexpr std::string_view kCallPrefixes[] = {
    "DL", "DL", "DK", "DJ", "DG", "DF", "DH", "DB", "DO", "DC", "DD", "DM",
    "OE", "HB9", "PA", "ON", "G", "M", "F", "OK", "SP", "OZ", "SM", "LA",
};

// Parts from which make_mailbox builds a mailbox name and its route. The six regions must all be
// filled, since one is drawn with below(6).
struct Route {
  std::string_view bbs_prefix;
  std::string_view regions[6];
  std::string_view country;
  std::string_view continent;
};

// No part holds a dot, so region, country and continent joined give exactly two, and the dot after
// the mailbox name makes three. The DB0 prefix has two rows to offer twelve regions, which also
// doubles its share to 2 in 6.
constexpr Route kRoutes[] = {
    {"DB0", {"BAY", "NRW", "BW", "NDS", "HES", "SAX"}, "DEU", "EU"},
    {"DB0", {"RPL", "SAA", "SH", "HH", "BLN", "THR"}, "DEU", "EU"},
    {"OE", {"OE1", "OE3", "OE5", "OE6", "OE7", "OE8"}, "AUT", "EU"},
    {"HB9", {"AG", "BE", "ZH", "GR", "TI", "VD"}, "CHE", "EU"},
    {"GB7", {"45", "46", "47", "48", "49", "50"}, "GBR", "EURO"},
    {"PI8", {"GLD", "NH", "ZH", "UT", "NB", "LI"}, "NLD", "EU"},
};

// Names of at most nine characters fit the column that list_line leaves for them.
constexpr std::string_view kBoards[] = {
    "INTERNET", "DIGITAL", "SOFTWARE", "TECHNIK", "DX", "CONTEST", "ALLE",
    "AMSAT", "HAMNET", "LINUX", "FLOHMARKT", "ANTENNEN", "OV", "WETTER",
};

constexpr std::string_view kCities[] = {
    "Musterstadt", "Neustadt", "Bergheim", "Seedorf", "Talhausen",
    "Waldkirchen", "Hafenstadt", "Oberdorf", "Unterbach", "Kleinfeld",
};

constexpr std::string_view kGermanLinkLeads[] = {
    "Infos unter", "Mehr dazu:", "Siehe auch", "Die neue Seite:",
    "Software:", "Anleitung:", "Bilder vom Fieldday:",
    "Das Protokoll gibt es unter", "Download:", "  - Schaltplan:",
    "Hier der Link:", "Die Seite", "Wer mag, schaut hier:",
    "  - Frequenzliste:", "Termine stehen auf",
};
constexpr std::string_view kEnglishLinkLeads[] = {
    "More at", "See", "Details:", "Pictures:", "The log is at",
    "Download:", "  - Manual:", "Our new page:", "Link:",
    "Have a look at", "  - Schedule:", "Results are on",
};
// The empty entries are deliberate weights: 4 of 9 links end their line with no tail. The other
// tails tables work the same way.
constexpr std::string_view kGermanLinkTails[] = {
    "", "", "", "", "(auf Deutsch)", "- bitte weitersagen.",
    "ist jetzt online.", "gibt es auch im OV.", "(Stand Dezember)",
};
constexpr std::string_view kEnglishLinkTails[] = {
    "", "", "", "", "(updated every Sunday)", "is now online.",
    "- worth a look.", "(in English)",
};
constexpr std::string_view kGermanMailLeads[] = {
    "Fragen gern an", "Mails bitte an", "Kontakt:", "Anmeldung bei",
    "Per Packet an", "Erreichbar unter", "Antworten bitte an",
};
constexpr std::string_view kEnglishMailLeads[] = {
    "Contact:", "Mail to", "Questions to", "Write to", "Reach me at",
    "Packet to", "Replies to",
};
constexpr std::string_view kGermanMailTails[] = {
    "", "", "", "(nicht mehr aktuell)", "oder per Packet.", "Danke!",
    "(abends)",
};
constexpr std::string_view kEnglishMailTails[] = {
    "", "", "", "or on the net.", "thanks.", "(evenings)",
};

constexpr std::string_view kGermanGreetings[] = {
    "Hallo zusammen,", "Liebe OMs und YLs,", "Moin,", "Hallo Runde,",
};
constexpr std::string_view kEnglishGreetings[] = {
    "Hello all,", "Dear OMs,", "Hi everybody,", "Good evening all,",
};
constexpr std::string_view kGermanClosings[] = {
    "Vy 73 und sch\x94" "ne Gr\x81" "\xE1" "e", "vy 73", "73 und bis bald",
    "Viele Gr\x81" "\xE1" "e",
};
constexpr std::string_view kEnglishClosings[] = {
    "Best 73", "vy 73", "73 and good DX", "Cheers",
};

// ---------------------------------------------------------------------------
// Output: lines collected in a large buffer and written in big blocks.

class Output {
 public:
  // The file is borrowed: main opens it and closes it. The reserve has 64 KiB beyond the flush
  // limit because the buffer is emptied only at line ends and so passes the limit by part of a
  // line.
  Output(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {
    buffer_.reserve(kFlushAt + 64 * 1024);
  }

  // Never flushes, so a position from mark() stays good until the line is ended.
  void put(std::string_view text) { buffer_.append(text.data(), text.size()); }
  void put(char c) { buffer_.push_back(c); }
  // `value` in decimal, right-aligned in `width` characters with `fill`.
  void put_number(std::uint64_t value, int width = 0, char fill = ' ') {
    // Room enough, since the largest 64-bit value has 20 digits.
    char digits[24];
    int n = 0;
    // Testing after the first pass makes 0 come out as "0" instead of nothing. The digits are
    // stored lowest first and copied out backwards.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    // For 4711 and width 6 n is 4, so two fill characters go first. A number longer than the width
    // is written whole.
    for (int i = n; i < width; ++i) buffer_.push_back(fill);
    while (n > 0) buffer_.push_back(digits[--n]);
  }
  // Pads the current line with blanks to `column` characters.
  void pad_to(std::size_t line_start, std::size_t column) {
    while (buffer_.size() - line_start < column) buffer_.push_back(' ');
  }
  // A position in the waiting buffer, not in the file; end_line may empty the buffer, so it must
  // not be kept beyond the current line.
  std::size_t mark() const { return buffer_.size(); }

  // The place where a full buffer is written, which means that blocks sent from here end on a
  // whole line.
  void end_line() {
    buffer_.append("\r\n", 2);
    ++lines_;
    if (buffer_.size() >= kFlushAt) flush();
  }
  void line(std::string_view text) {
    put(text);
    end_line();
  }

  // Bytes produced so far, waiting ones included.
  std::uint64_t size() const { return flushed_ + buffer_.size(); }
  std::uint64_t lines() const { return lines_; }

  // False, with the message printed, when the file cannot take the bytes.
  bool flush() {
    // A failure is final: later calls return at once, so the writer's loops must look at failed()
    // to stop.
    if (failed_) return false;
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      fail("cannot write", errno);
      return false;
    }
    // Only after the write has succeeded do the bytes move from the waiting part to flushed_, so
    // size() gives the same sum before and after a flush.
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
  }
  bool failed() const { return failed_; }
  void fail(std::string_view operation, int error_number) {
    // Only the first failure is printed; what follows is usually a result of it. An error number
    // of 0 is shown as EIO so that the message does not claim success.
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr, "gen_capture: %s: %.*s: %s\n", name_.c_str(),
                 static_cast<int>(operation.size()), operation.data(),
                 std::strerror(error_number != 0 ? error_number : EIO));
  }

 private:
  // 4 MiB, the amount that triggers a write at the end of a line.
  static constexpr std::size_t kFlushAt = 4 * 1024 * 1024;

  std::FILE* file_;
  std::string name_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
  std::uint64_t lines_ = 0;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// The pool of items.

enum class ItemKind { link, mail };

// How an item is framed in its line. The frame decides what the tool cuts
// out: a link runs to the first blank, so "(URL)" gives "URL)"; an address
// stops at "(", ")" and ":", so "(ADDR)" and "mailto:ADDR" give "ADDR".
enum class Frame { plain, parens, angles, mailto };

// One pool entry, ready to be put into a line. The cut-out text used to keep entries distinct is
// not stored; it lives only inside make_pool.
struct Item {
  ItemKind kind;
  bool packet_radio;  // a mailbox address: always on a German line
  std::string text;   // as it stands in the line, frame included
};

// Touches only A to Z and does not depend on the locale, so bytes above 127 pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Random letters for calls and mailbox names, never "WWW": in a mailbox
// name before a dot it would start a web link inside the address.
void append_letters(std::string& out, Random& random, int count) {
  // Remembers where the new letters begin, so that a rejected group is removed without touching
  // the prefix already in out.
  const std::size_t start = out.size();
  do {
    out.resize(start);
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('A' + random.below(26)));
  } while (out.find("WWW", start) != std::string::npos);
}

// A prefix, one digit and one to three letters, so three to seven characters: "G" with 0 and "A"
// gives G0A, "HB9" with 4 and "ABC" gives HB94ABC. The columns in list_line count on that upper
// limit.
std::string callsign(Random& random) {
  std::string call(random.pick(kCallPrefixes));
  call.push_back(static_cast<char>('0' + random.below(10)));
  append_letters(call, random, static_cast<int>(random.between(1, 3)));
  return call;
}

// A mailbox name such as DB0XYZ with its route. The route with "#" is how
// header lines show it; addresses built from it are rejected by the tool.
struct Mailbox {
  std::string name;
  std::string route;       // "BAY.DEU.EU"
  std::string hash_route;  // "#BAY.DEU.EU"
};

Mailbox make_mailbox(Random& random) {
  const Route& route = random.pick(kRoutes);
  Mailbox box;
  box.name.assign(route.bbs_prefix);
  // "OE" is the one prefix without a digit of its own; with one added, mailbox names of every
  // route have six characters, such as OE3ABC or DB0XYZ.
  if (route.bbs_prefix == "OE") box.name.push_back(static_cast<char>('1' + random.below(9)));
  append_letters(box.name, random, 3);
  const std::string_view region = route.regions[random.below(6)];
  box.route.assign(region).append(".").append(route.country).append(".").append(route.continent);
  // Made from route, so the two differ in the "#" alone and always name the same region.
  box.hash_route = "#" + box.route;
  return box;
}

// Gives one word, or in 55 of 100 cases two, joined with or without a hyphen, and at times a
// number: funk, funk-radio, funkradio27. It never holds a dot; callers add the dots and the
// ending.
std::string domain_name(Random& random) {
  std::string domain(random.pick(kDomainWords));
  if (random.chance(55)) {
    if (random.chance(50)) domain.push_back('-');
    domain.append(random.pick(kDomainWords));
  }
  if (random.chance(15)) domain.append(std::to_string(random.between(1, 99)));
  return domain;
}

// Draws one of eight equally likely shapes, from no path at all to two directories and a file.
// None may hold a blank, because a link ends at the first one and the rest would be lost from the
// reported text.
std::string web_path(Random& random) {
  std::string path;
  switch (random.below(8)) {
    case 0: return path;
    case 1: return "/";
    case 2:
      path.append("/").append(random.pick(kPathDirs)).append("/");
      return path;
    case 3:
      path.append("/").append(random.pick(kPathDirs)).append("/").append(random.pick(kPathFiles));
      return path;
    case 4:
      path.append("/").append(random.pick(kPathDirs)).append("/").append(random.pick(kPathDirs));
      path.append("/").append(random.pick(kPathFiles));
      return path;
    case 5:
      path.append("/index.php?id=").append(std::to_string(random.between(1, 99999)));
      return path;
    case 6:
      // A query with an ampersand, giving for instance "/sdr/liste.pdf?stand=2025&format=a4".
      path.append("/").append(random.pick(kPathDirs)).append("/liste.pdf?stand=");
      path.append(std::to_string(random.between(2019, 2026))).append("&format=a4");
      return path;
    default:
      path.append("/~").append(lower_ascii(callsign(random))).append("/");
      return path;
  }
}

std::string make_link(Random& random) {
  std::string link;
  const unsigned scheme = random.below(100);
  if (scheme < 30) {
    link = "www." + domain_name(random) + "." + std::string(random.pick(kTopLevels));
  } else {
    link = scheme < 65 ? "http://" : "https://";
    if (random.chance(45)) {
      link.append("www.");
    } else if (random.chance(40)) {
      link.append(random.pick(kSubHosts)).append(".");
    }
    link.append(domain_name(random)).append(".").append(random.pick(kTopLevels));
  }
  link.append(web_path(random));
  // Some writers shout; the tool keeps the letter case of what it reports.
  if (random.chance(3)) link = upper_ascii(link);
  return link;
}

// Picks one of six shapes, such as hans, hans.meier, h.meier or hans_meier, and in a fifth of the
// cases adds a number. Dots made here stand before the "@" and do not count towards the kind of
// address.
std::string mail_user(Random& random) {
  std::string user;
  switch (random.below(6)) {
    case 0: user.assign(random.pick(kAsciiNames)); break;
    case 1:
      user.assign(random.pick(kAsciiNames)).append(".").append(random.pick(kLastNames));
      break;
    case 2:
      user.push_back(random.pick(kAsciiNames)[0]);
      user.append(".").append(random.pick(kLastNames));
      break;
    case 3: user = lower_ascii(callsign(random)); break;
    case 4: user.assign(random.pick(kMailRoles)); break;
    default:
      user.assign(random.pick(kAsciiNames)).append("_").append(random.pick(kLastNames));
      break;
  }
  if (random.chance(20)) user.append(std::to_string(random.between(1, 999)));
  return user;
}

// One or two dots after the "@": an Internet address ("E-").
std::string make_internet_address(Random& random) {
  std::string address = mail_user(random) + "@";
  if (random.chance(30)) address.append(random.pick(kMailHosts)).append(".");
  address.append(domain_name(random)).append(".").append(random.pick(kTopLevels));
  return address;
}

// A mailbox address with its route and no "#": three dots or more ("PR-").
std::string make_packet_address(Random& random) {
  const Mailbox box = make_mailbox(random);
  std::string address = callsign(random) + "@" + box.name + "." + box.route;
  if (random.chance(10)) address = lower_ascii(address);
  return address;
}

// Exactly `count` items whose cut-out texts differ from each other.
std::vector<Item> make_pool(Random& random, std::uint32_t count) {
  std::vector<Item> pool;
  pool.reserve(count);
  std::unordered_set<std::string> taken;
  taken.reserve(count * 2);
  while (pool.size() < count) {
    Item item;
    std::string cut;  // what the tool reports for this item
    // Links and addresses are equally likely here, before repeats are thrown out.
    if (random.chance(50)) {
      item.kind = ItemKind::link;
      item.packet_radio = false;
      cut = make_link(random);
      const unsigned frame = random.below(100);
      if (frame < 75) {
        item.text = cut;
      } else if (frame < 90) {
        item.text = "(" + cut + ")";
        // A link runs on to the next blank, so the closing bracket belongs to the reported text,
        // while the opening one does not. The same address without brackets is therefore a
        // different item.
        cut.push_back(')');
      } else {
        item.text = "<" + cut + ">";
        cut.push_back('>');
      }
    } else {
      item.kind = ItemKind::mail;
      item.packet_radio = random.chance(40);
      cut = item.packet_radio ? make_packet_address(random) : make_internet_address(random);
      const unsigned frame = random.below(100);
      if (frame < 75) {
        item.text = cut;
      } else if (frame < 90 || item.packet_radio) {
        item.text = "(" + cut + ")";
      } else {
        item.text = "mailto:" + cut;
      }
    }
    // A repeated text is dropped and the loop draws again, so the pool reaches its count however
    // many repeats come up.
    if (taken.insert(std::move(cut)).second) pool.push_back(std::move(item));
  }
  return pool;
}

// ---------------------------------------------------------------------------
// The capture.

struct ListedMessage {
  // One entry of a message list, kept until the list is complete so that the messages read
  // afterwards show the same number, board, sender and title.
  std::uint32_t number;
  std::string board;
  std::string sender;
  Mailbox sender_box;
  std::string title;
  bool german;
  bool reply;
};

class CaptureWriter {
 public:
  // Prepares the material that the writing later only picks from, so little text is put together
  // per line. The order counts twice: the noise lines draw on mailboxes_ and calls_, which must be
  // filled before, and each step uses up random numbers.
  CaptureWriter(Output& out, Random& random, std::vector<Item> pool, std::uint64_t size)
      : out_(out), random_(random), pool_(std::move(pool)), size_(size) {
    for (int i = 0; i < 64; ++i) mailboxes_.push_back(make_mailbox(random_));
    for (int i = 0; i < 400; ++i) calls_.push_back(callsign(random_));
    for (int i = 0; i < 4096; ++i) german_lines_.push_back(sentence(kGermanWords, 30, 76));
    for (int i = 0; i < 4096; ++i) english_lines_.push_back(sentence(kEnglishWords, 30, 76));
    for (int i = 0; i < 512; ++i) german_titles_.push_back(sentence(kGermanWords, 8, 34, false));
    for (int i = 0; i < 512; ++i) english_titles_.push_back(sentence(kEnglishWords, 8, 34, false));
    for (int i = 0; i < 24; ++i) german_noise_.push_back(make_noise_line(true));
    for (int i = 0; i < 24; ++i) english_noise_.push_back(make_noise_line(false));
    // The session's own call and mailbox are the first of the prepared ones and stay the same in
    // each prompt. They remain in the lists, so they can turn up as a sender as well.
    my_call_ = calls_[0];
    home_ = mailboxes_[0];
    order_.reserve(pool_.size());
  }

  // The banner comes once, then sessions follow as long as more than kBlockReserve bytes are left.
  // A failed output ends the loop, since the count of bytes alone would keep it going for nothing.
  void write() {
    banner();
    while (room() > kBlockReserve && !out_.failed()) session();
    fill_to_size();
  }

  std::uint64_t item_lines() const { return item_lines_; }
  std::size_t items_used() const { return order_.size(); }

 private:
  // Gives 0 once the size is reached or passed; the plain unsigned difference would wrap to a huge
  // number and keep the loops running.
  std::uint64_t room() const { return size_ > out_.size() ? size_ - out_.size() : 0; }

  // Strings random words together until the next one would pass max_length or, once min_length is
  // reached, a 20 percent chance after each word ends it. A closing mark comes on top, so a line
  // built with 30 to 76 can have 77 characters.
  template <std::size_t N>
  std::string sentence(const std::string_view (&words)[N], std::size_t min_length,
                       std::size_t max_length, bool punctuate = true) {
    std::string text;
    for (;;) {
      const std::string_view word = random_.pick(words);
      // The first word is taken whatever its length, so the text is never empty and text[0] below
      // exists.
      if (!text.empty() && text.size() + 1 + word.size() > max_length) break;
      if (!text.empty()) text.push_back(' ');
      text.append(word);
      if (text.size() >= min_length && random_.chance(20)) break;
    }
    // Raises a plain ASCII letter only; a word that begins with an umlaut byte stays as it is.
    if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if (punctuate) {
      static constexpr std::string_view kEnds[] = {".", ".", ".", ",", "!", "?", ""};
      text.append(random_.pick(kEnds));
    }
    return text;
  }

  const std::string& filler(bool german) {
    return german ? random_.pick(german_lines_) : random_.pick(english_lines_);
  }

  // Writes day, month and two-digit year, always eight characters. Days stop at 28 so that each
  // month has them.
  void put_date() {
    out_.put_number(random_.between(1, 28), 2, '0');
    out_.put('.');
    out_.put_number(random_.between(1, 12), 2, '0');
    out_.put('.');
    out_.put_number(random_.between(24, 26), 2, '0');
  }

  void banner() {
    out_.put("*** connected to ");
    out_.line(home_.name);
    out_.line("[BBS-7.2-H$]");
    out_.put("Hallo ");
    out_.put(random_.pick(kFirstNames));
    out_.put(", willkommen in der Mailbox ");
    out_.put(home_.name);
    out_.put(" (Ortsverband ");
    out_.put(random_.pick(kCities));
    out_.line(").");
    out_.put("Letzter Login: ");
    put_date();
    out_.line(" 19:02z, 3 neue Nachrichten f\x81" "r dich.");
  }

  // Shows the user's call, the mailbox and the typed command in the form "(CALL) MAILBOX>
  // command". It ends the line, so output that follows starts on a new one.
  void prompt(std::string_view command) {
    out_.put("(");
    out_.put(my_call_);
    out_.put(") ");
    out_.put(home_.name);
    out_.put("> ");
    out_.line(command);
  }

  // A message list and the reading of some of its messages.
  void session() {
    const std::string board(random_.pick(kBoards));
    std::string command = "L " + board;
    prompt(command);
    out_.line("Nr.   Rubrik       Absender Datum     Zeilen     Gr\x94" "\xE1" "e     Titel");

    // From 2 to 10 messages, all listed before the first of them is read.
    std::vector<ListedMessage> listed(random_.between(2, 10));
    for (ListedMessage& message : listed) {
      message.number = next_number_;
      // The counter belongs to the writer, not to the session, so numbers keep rising by 1 to 4
      // through the whole capture and none comes twice.
      next_number_ += random_.between(1, 4);
      message.board = board;
      message.sender = random_.pick(calls_);
      message.sender_box = random_.pick(mailboxes_);
      message.german = random_.chance(70);
      message.reply = random_.chance(30);
      // The title gets "Re: " exactly when reply is set, and reply in turn allows quoted lines in
      // the body.
      message.title = message.reply ? "Re: " : "";
      message.title.append(random_.pick(message.german ? german_titles_ : english_titles_));
      list_line(message);
    }
    if (random_.chance(20)) out_.line("*** Ende der Liste");

    for (std::size_t i = 0; i < listed.size(); ++i) {
      // The first message is always read; each later one is skipped in 35 of 100 cases.
      if (i > 0 && random_.chance(35)) continue;
      // Checked again before each message, because the list and the messages before it have used
      // up room since write() looked.
      if (room() <= kBlockReserve) return;
      command = "R " + board + " " + std::to_string(listed[i].number);
      prompt(command);
      message(listed[i]);
    }
    if (random_.chance(10)) {
      prompt("");
      out_.line("Keine weiteren Nachrichten.");
    }
  }

  // Exactly three markers, " > ", " Lines " and " Bytes ", each with more
  // text after it: the tool skips the line and begins a new group.
  void list_line(const ListedMessage& message) {
    // Columns are measured from here. This works because nothing in the function flushes before
    // end_line at its end.
    const std::size_t start = out_.mark();
    out_.put_number(message.number, 6);
    out_.put(" > ");
    out_.put(message.board);
    out_.put(' ');
    // For numbers of up to six digits nine characters stand before the board; the longest board,
    // FLOHMARKT, and its blank then end exactly at 19.
    out_.pad_to(start, 19);
    out_.put(message.sender);
    out_.put(' ');
    // A call of at most seven characters and its blank reach 27 when the sender starts at 19, so
    // the date lines up at 28.
    out_.pad_to(start, 28);
    put_date();
    out_.put_number(random_.between(3, 120), 4);
    out_.put(" Lines ");
    out_.put_number(random_.between(200, 20000), 5);
    out_.put(" Bytes ");
    out_.put(message.title);
    out_.end_line();
  }

  // Writes one whole message: header, greeting, 3 to 30 body lines, closing and signature. The
  // language of the listed message governs its text, though an item line can switch to German by
  // itself.
  void message(const ListedMessage& message) {
    header_block(message);
    const bool german = message.german;
    out_.line("");
    out_.line(german ? random_.pick(kGermanGreetings) : random_.pick(kEnglishGreetings));
    out_.line("");

    const std::uint32_t body_lines = random_.between(3, 30);
    for (std::uint32_t i = 0; i < body_lines; ++i) {
      // One number chooses the line: 0 to 21 an item, 22 to 24 noise, 25 to 31 a blank line, 32 to
      // 37 a quoted line in replies. The rest, and 32 to 37 in other messages, give plain text.
      const unsigned what = random_.below(100);
      if (what < 22) {
        // The chance is drawn for replies only, so other messages use one random number less here.
        item_line(german, message.reply && random_.chance(25));
      } else if (what < 25) {
        noise_line(german);
      } else if (what < 32) {
        out_.line("");
      } else if (what < 38 && message.reply) {
        out_.put("> ");
        out_.line(filler(german));
      } else {
        out_.line(filler(german));
      }
    }
    out_.line("");
    out_.line(german ? random_.pick(kGermanClosings) : random_.pick(kEnglishClosings));
    out_.put(random_.pick(kFirstNames));
    out_.put(", ");
    out_.line(message.sender);
  }

  void header_block(const ListedMessage& message) {
    // Some mailboxes show no sender line; the group then keeps the last one.
    if (random_.chance(90)) {
      out_.put(random_.chance(5) ? "FROM: " : "From: ");
      out_.put(message.sender);
      out_.put(" @ ");
      out_.put(message.sender_box.name);
      out_.put(".");
      out_.line(message.sender_box.hash_route);
    }
    if (random_.chance(80)) {
      out_.put("To  : ");
    } else {
      // Both spellings take six characters, so the board starts in the same column.
      out_.put("TO:   ");
    }
    out_.put(message.board);
    out_.line(random_.chance(50) ? " @ DL" : " @ WW");
    out_.put(random_.chance(5) ? "SUBJ: " : "Subj: ");
    out_.put(message.title);
    // Now and then a subject names a link; header lines are never harvested.
    if (random_.chance(2)) {
      out_.put(" ");
      // Taken straight from the pool without draw(), so it counts neither as an item line nor as
      // an item brought in, and it may show an entry that has not had its turn yet.
      out_.put(random_.pick(pool_).text);
    }
    out_.end_line();
    out_.put("BID : ");
    out_.put_number(message.number);
    out_.put("_");
    out_.line(message.sender_box.name);
    if (random_.chance(70)) {
      out_.put("Path: !");
      out_.put(home_.name);
      // One to four mailboxes follow the home one, each after a "!", and a last "!" closes the
      // line, as in "!DB0XYZ!OE3ABC!".
      const std::uint32_t hops = random_.between(1, 4);
      for (std::uint32_t i = 0; i < hops; ++i) {
        out_.put("!");
        out_.put(random_.pick(mailboxes_).name);
      }
      out_.line("!");
    }
    if (random_.chance(40)) {
      out_.put("Read: ");
      out_.put(random_.pick(calls_));
      if (random_.chance(50)) {
        out_.put(" ");
        out_.put(random_.pick(calls_));
      }
      out_.end_line();
    }
    if (random_.chance(60)) {
      out_.put("Sent: ");
      put_date();
      out_.put(" 18:30z @:");
      out_.put(message.sender_box.name);
      out_.put(".");
      // The route with "#" is used here, so the mailbox name and route read like
      // DB0XYZ.#BAY.DEU.EU.
      out_.put(message.sender_box.hash_route);
      out_.put("  [");
      out_.put(random_.pick(kCities));
      out_.line("]");
    }
    if (random_.chance(25)) {
      out_.put(" de ");
      out_.put(message.sender);
      out_.put(" @ ");
      out_.line(message.sender_box.name);
    }
  }

  // The next item: a new one from the pool at the rate that brings the
  // whole pool in by kPoolCoverShare of the capture, else a repeat, mostly
  // of an item seen lately (a thread) or of an early, popular one.
  const Item& draw() {
    ++draws_;
    const std::size_t introduced = order_.size();
    bool fresh = introduced < pool_.size();
    // The very first draw skips this test and is always new, because the repeats below need at
    // least one item in order_.
    if (fresh && introduced > 0) {
      // Bytes of the whole text per item drawn, headers and plain lines included. Up to 1000 draws
      // the measured average would be too rough, so 400 stands in for it.
      const double bytes_per_draw =
          draws_ > 1000 ? static_cast<double>(out_.size()) / static_cast<double>(draws_) : 400.0;
      const double cover_end = kPoolCoverShare * static_cast<double>(size_);
      const double left = (cover_end - static_cast<double>(out_.size())) / bytes_per_draw;
      const double needed = static_cast<double>(pool_.size() - introduced);
      // The chance of a new item is items still missing over draws still expected. For 100 MiB and
      // 200 items that is 199 in about 222,800 after the first. Once the draws left no longer
      // exceed the missing items, or the 85 percent mark is passed and left is negative, each draw
      // is new until the pool is used up.
      fresh = left <= needed || random_.unit() * left < needed;
    }
    if (fresh) {
      order_.push_back(static_cast<std::uint32_t>(introduced));
      return pool_[introduced];
    }
    if (random_.chance(40)) {
      // Looks back at most 32 items, and fewer while fewer exist. With 5 brought in, the index
      // below runs from 4 down to 0 and cannot go under it.
      const std::uint32_t recent = static_cast<std::uint32_t>(introduced < 32 ? introduced : 32);
      return pool_[order_[introduced - 1 - random_.below(recent)]];
    }
    // Cubing pushes the values towards 0 and so towards items brought in early. With 200 items, u
    // = 0.5 gives 0.125 * 200 = 25, so half of these picks fall on the first 25. As u stays below
    // 1, the index stays inside order_.
    const double u = random_.unit();
    return pool_[order_[static_cast<std::size_t>(u * u * u * static_cast<double>(introduced))]];
  }

  // Writes lead, item and an optional tail. The blanks on both sides matter: a link runs to the
  // next blank, so a tail put directly behind it would become part of the reported text.
  void item_line(bool german, bool quoted) {
    const Item& item = draw();
    ++item_lines_;
    // Mailbox addresses go with German text, where the packet leads are.
    german = german || item.packet_radio;
    if (quoted) out_.put("> ");
    if (item.kind == ItemKind::link) {
      out_.put(german ? random_.pick(kGermanLinkLeads) : random_.pick(kEnglishLinkLeads));
      out_.put(" ");
      out_.put(item.text);
      const std::string_view tail =
          german ? random_.pick(kGermanLinkTails) : random_.pick(kEnglishLinkTails);
      // An empty tail adds no blank either, so the item is then the last thing before the line
      // end.
      if (!tail.empty()) {
        out_.put(" ");
        out_.put(tail);
      }
    } else {
      out_.put(german ? random_.pick(kGermanMailLeads) : random_.pick(kEnglishMailLeads));
      out_.put(" ");
      out_.put(item.text);
      const std::string_view tail =
          german ? random_.pick(kGermanMailTails) : random_.pick(kEnglishMailTails);
      if (!tail.empty()) {
        out_.put(" ");
        out_.put(tail);
      }
    }
    out_.end_line();
  }

  // Lines with addresses the tool must reject: a route with "#", angle
  // brackets, a comma after the address, and a host without a dot. A few
  // dozen of them recur, as stale addresses do.
  std::string make_noise_line(bool german) {
    std::string text;
    switch (random_.below(4)) {
      case 0: {
        const Mailbox& box = random_.pick(mailboxes_);
        text.append(german ? "Per Packet an " : "Packet to ").append(random_.pick(calls_));
        text.append("@").append(box.name).append(".").append(box.hash_route);
        break;
      }
      case 1:
        text.append(german ? "Die Adresse <" : "The address <").append(random_.pick(kMailRoles));
        text.append("@").append(random_.pick(kDomainWords)).append(".");
        text.append(random_.pick(kTopLevels));
        text.append(german ? "> leitet nicht mehr weiter." : "> is no longer forwarded.");
        break;
      case 2:
        text.append(german ? "Fragen an " : "Ask ").append(random_.pick(kAsciiNames));
        text.append("@").append(random_.pick(kDomainWords)).append(".");
        text.append(random_.pick(kTopLevels));
        text.append(german ? ", oder im OV." : ", or on the net.");
        break;
      default:
        text.append(german ? "(nicht an " : "(not ").append(random_.pick(kAsciiNames));
        text.append(german ? "@localhost, das war ein Tippfehler)." : "@localhost, that was a typo).");
        break;
    }
    return text;
  }

  // Repeats one of the 24 prepared lines of that language; writing noise never changes the count
  // of item lines.
  void noise_line(bool german) {
    out_.line(german ? random_.pick(german_noise_) : random_.pick(english_noise_));
  }

  // Plain lines up to the exact size; the last one is cut to fit.
  void fill_to_size() {
    for (;;) {
      const std::uint64_t left = room();
      if (left == 0 || out_.failed()) return;
      const std::string& text = filler(true);
      const std::uint64_t whole = text.size() + 2;
      if (whole == left || whole + 2 <= left) {
        out_.line(text);
      } else {
        // left >= 2: every line so far took at least its CR LF.
        out_.line(std::string_view(text).substr(0, static_cast<std::size_t>(left - 2)));
      }
    }
  }

  Output& out_;
  Random& random_;
  std::vector<Item> pool_;
  std::uint64_t size_;
  std::vector<Mailbox> mailboxes_;
  std::vector<std::string> calls_;
  std::vector<std::string> german_lines_;
  std::vector<std::string> english_lines_;
  std::vector<std::string> german_titles_;
  std::vector<std::string> english_titles_;
  std::vector<std::string> german_noise_;
  std::vector<std::string> english_noise_;
  std::string my_call_;
  Mailbox home_;
  std::uint32_t next_number_ = 4711;
  // Its length doubles as the index of the next unused pool entry, which is how draw() finds a new
  // item.
  std::vector<std::uint32_t> order_;  // pool indexes in the order brought in
  std::uint64_t draws_ = 0;
  std::uint64_t item_lines_ = 0;
};

// ---------------------------------------------------------------------------
// The command line.

bool parse_size(std::string_view text, std::uint64_t& size) {
  // Reads digits up to the first other character and treats the remainder as the unit, in either
  // letter case: "100M" gives 100 * 1,048,576 = 104,857,600. Without a unit the number means
  // bytes.
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before multiplying: up to this limit value * 10 + 9 still fits in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return false;
  std::string unit = upper_ascii(text.substr(i));
  std::uint64_t scale = 1;
  if (!unit.empty()) {
    if (unit[0] == 'K') scale = 1024;
    else if (unit[0] == 'M') scale = kMiB;
    else if (unit[0] == 'G') scale = 1024 * kMiB;
    else if (unit != "B") return false;
    // After K, M or G only nothing, "B" or "IB" may follow, so "1M", "1MB" and "1MiB" mean the
    // same and "1MX" fails.
    if (unit.size() > 1 && unit != "B" && unit.substr(1) != "B" && unit.substr(1) != "IB") {
      return false;
    }
  }
  // Dividing the limit avoids the overflow that multiplying first would cause. size is set only
  // when the whole text was accepted.
  if (value > UINT64_MAX / scale) return false;
  size = value * scale;
  return true;
}

// Accepts digits only, so signs and blanks fail. On failure value may already hold the digits read
// so far; the callers end the program then and do not use it.
bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "gen_capture: %s\n%.*s", message.c_str(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 100 * kMiB;
  std::uint64_t distinct = 200;
  std::uint64_t seed = 1;
  std::string output = "capture.txt";

  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    // Each option other than help takes a value, so this single test covers them all; an unknown
    // word in last place gets this message too.
    if (i + 1 >= argc) return usage_error("missing value after " + std::string(option));
    const std::string_view value = argv[++i];
    if (option == "--size") {
      // A readable size outside the limits gets the same message as an unreadable one; both limits
      // themselves are allowed.
      if (!parse_size(value, size) || size < kMinSize || size > kMaxSize) {
        return usage_error("size must be 1M to 1G: " + std::string(value));
      }
    } else if (option == "--distinct") {
      if (!parse_number(value, distinct) || distinct < kMinDistinct || distinct > kMaxDistinct) {
        return usage_error("distinct items must be 100 to 1000000: " + std::string(value));
      }
    } else if (option == "--seed") {
      if (!parse_number(value, seed)) return usage_error("seed must be a number: " + std::string(value));
    } else if (option == "--output" || option == "-o") {
      output.assign(value);
    } else {
      return usage_error("unknown option " + std::string(option));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const bool to_stdout = output == "-";
  // Binary mode keeps the CR LF pairs as written on systems that would translate line ends.
  std::FILE* file = to_stdout ? stdout : std::fopen(output.c_str(), "wb");
  const std::string shown_name = to_stdout ? "standard output" : output;
  if (file == nullptr) {
    std::fprintf(stderr, "gen_capture: %s: cannot create: %s\n", output.c_str(),
                 std::strerror(errno));
    return 1;
  }

  Random random(seed);
  Output out(file, shown_name);
  // The pool is made before the writer's constructor runs, so its draws come first in the
  // sequence. The cast loses nothing, as distinct was limited to 1,000,000 above. The writer keeps
  // references to out and random, which must outlive it.
  CaptureWriter writer(out, random, make_pool(random, static_cast<std::uint32_t>(distinct)), size);
  writer.write();
  // Hands over what is still below the flush limit. Then stdio's own buffer has to go out and the
  // file be closed; either step can be the first to show a full disk, so both report through
  // out.fail and lead to exit status 1.
  out.flush();
  if (std::fflush(file) != 0) out.fail("cannot write", errno);
  if (!to_stdout && std::fclose(file) != 0) out.fail("cannot close", errno);
  if (out.failed()) return 1;

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Goes to stderr so that it does not mix with a capture written to standard output. Fewer items
  // used than asked for means the capture was too short to bring in the whole pool.
  std::fprintf(stderr,
               "gen_capture: %s: %llu bytes, %llu lines, %llu item lines, %zu of %llu "
               "pool items used, seed %llu, %.2f s\n",
               shown_name.c_str(), static_cast<unsigned long long>(out.size()),
               static_cast<unsigned long long>(out.lines()),
               static_cast<unsigned long long>(writer.item_lines()), writer.items_used(),
               static_cast<unsigned long long>(distinct), static_cast<unsigned long long>(seed),
               seconds);
  return 0;
}

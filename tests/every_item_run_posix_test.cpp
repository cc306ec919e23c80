// The real program asked for every item of a line (--all): a mailbox session
// with the lines users reported, byte for byte in every output, and what the
// same session gives without the option; long items and crowded lines, with
// the capture scanned on a worker (a file) and on the run's thread (a pipe).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "process_support.h"
#include "test_support.h"

namespace linksift {
namespace {

const std::string kDashes(79, '-');

// Keys for every line (a run that reads its keys from standard input).
ProgramRun linksift(const TempDir& dir, std::vector<std::string> args) {
  return run_with_endless_keys(dir, std::move(args));
}

// The run, with the capture written to a named pipe as the program reads it
// (a capture that is no regular file is scanned on the run's own thread).
ProgramRun linksift_from_pipe(const TempDir& dir, std::vector<std::string> args,
                              const std::string& capture) {
  const std::string name = dir.file("links.txt");
  if (::mkfifo(name.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  std::thread writer([&] {
    const int fd = ::open(name.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t at = 0; at < capture.size();) {
      const ssize_t n = ::write(fd, capture.data() + at, capture.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const ProgramRun run = linksift(dir, std::move(args));
  // A run that never opened the pipe leaves the writer waiting for a reader.
  const int unblock = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  return run;
}

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// A session of three messages: a list line, sender and subject lines,
// forwarding lines, a "SUBJECT: " line, and the body lines users reported.
const std::vector<std::string> kSession = {
    "1 > DK5AB 12 Lines 800 Bytes Treffen",
    "From: DK5AB @ DB0ABC.#BW.DEU.EU",
    "Subj: Treffen",
    "R:261219/1802Z 33210@DB0MUE.#BAY.DEU.EU",
    "r:261219/1805Z 4711@DB0XYZ.BAY.DEU.EU",
    "Treffen @ www.example.de um 10",
    "see www.example.com/shop) and www.example.net/anfahrt.",
    "oe3xyz@example.at, bzw. OE3XYZ@OE3XSR.#NOE.AUT.EU",
    "SUBJECT: Links & more",
    "http://en.example.org/wiki/Foo_(bar) ok",
    "https://l.example.org/a/1.2@db0.example.org/",
    "info@www.example.org",
    "mailto:abc@example.org?subject=x",
    "xhttp://no.example www. http:// a@b .x@y.z",
    "DK5AB @ DB0ABC.#BW.DEU.EU and g4xyz@mail.example.co.uk",
    "FROM: M0XYZ @ GB7XYZ.GBR.EURO",
    "SUBJ: Net",
    "M0XYZ@GB7XYZ.GBR.EURO, www.example.de again",
};

TEST(EveryItemRun, SessionGivesEveryItem) {
  for (const char* option : {"--all", "-a"}) {
    TempDir dir;
    write_file(dir.file("links.txt"), crlf_lines(kSession));
    const ProgramRun run = linksift(dir, {option});
    EXPECT_EQ(run.exit_code, 0) << option;
    EXPECT_EQ(run.err, "") << option;
    EXPECT_EQ(read_file(dir.file("links.tmp")),
              crlf_lines({"www.example.de", "www.example.com/shop", "www.example.net/anfahrt",
                          "oe3xyz@example.at", "OE3XYZ@OE3XSR.#NOE.AUT.EU",
                          "http://en.example.org/wiki/Foo_(bar)",
                          "https://l.example.org/a/1.2@db0.example.org/", "info@www.example.org",
                          "abc@example.org", "x@y.z", "DK5AB@DB0ABC.#BW.DEU.EU",
                          "g4xyz@mail.example.co.uk", "M0XYZ@GB7XYZ.GBR.EURO"}))
        << option;
    EXPECT_EQ(read_file(dir.file("links2.txt")),
              crlf_lines({kDashes,
                          "From: DK5AB @ DB0ABC.#BW.DEU.EU",
                          "Subj: Treffen",
                          "Home: www.example.de",
                          "Home: www.example.com/shop",
                          "Home: www.example.net/anfahrt",
                          "E-Mail: oe3xyz@example.at",
                          "PR-Mail: OE3XYZ@OE3XSR.#NOE.AUT.EU",
                          kDashes,
                          "From: DK5AB @ DB0ABC.#BW.DEU.EU",
                          "SUBJECT: Links & more",
                          "Home: http://en.example.org/wiki/Foo_(bar)",
                          "Home: https://l.example.org/a/1.2@db0.example.org/",
                          "E-Mail: info@www.example.org",
                          "E-Mail: abc@example.org",
                          "E-Mail: x@y.z",
                          "PR-Mail: DK5AB@DB0ABC.#BW.DEU.EU",
                          "E-Mail: g4xyz@mail.example.co.uk",
                          kDashes,
                          "FROM: M0XYZ @ GB7XYZ.GBR.EURO",
                          "SUBJ: Net",
                          "PR-Mail: M0XYZ@GB7XYZ.GBR.EURO"}))
        << option;
    EXPECT_EQ(
        read_file(dir.file("links2.htm")),
        std::string(kPageHead) +
            crlf_lines({
                "<LI>From: DK5AB @ DB0ABC.#BW.DEU.EU<BR>",
                "Subj: Treffen<BR>",
                "Home: <A HREF=\"http://www.example.de\">www.example.de</A><BR>",
                "Home: <A HREF=\"http://www.example.com/shop\">www.example.com/shop</A><BR>",
                "Home: <A HREF=\"http://www.example.net/anfahrt\">www.example.net/anfahrt</A><BR>",
                "E-Mail: <A HREF=\"mailto:oe3xyz@example.at\">oe3xyz@example.at</A><BR>",
                "PR-Mail: OE3XYZ@OE3XSR.#NOE.AUT.EU<BR>",
                "<LI>From: DK5AB @ DB0ABC.#BW.DEU.EU<BR>",
                "SUBJECT: Links &amp; more<BR>",
                "Home: <A HREF=\"http://en.example.org/wiki/Foo_(bar)\">"
                "http://en.example.org/wiki/Foo_(bar)</A><BR>",
                "Home: <A HREF=\"https://l.example.org/a/1.2@db0.example.org/\">"
                "https://l.example.org/a/1.2@db0.example.org/</A><BR>",
                "E-Mail: <A HREF=\"mailto:info@www.example.org\">info@www.example.org</A><BR>",
                "E-Mail: <A HREF=\"mailto:abc@example.org\">abc@example.org</A><BR>",
                "E-Mail: <A HREF=\"mailto:x@y.z\">x@y.z</A><BR>",
                "PR-Mail: DK5AB@DB0ABC.#BW.DEU.EU<BR>",
                "E-Mail: <A HREF=\"mailto:g4xyz@mail.example.co.uk\">g4xyz@mail.example.co.uk</A><BR>",
                "<LI>FROM: M0XYZ @ GB7XYZ.GBR.EURO<BR>",
                "SUBJ: Net<BR>",
                "PR-Mail: M0XYZ@GB7XYZ.GBR.EURO<BR>",
            }) +
            kPageTail)
        << option;
    const std::string screen = run.out;
    EXPECT_NE(screen.find("\r\n- From: DK5AB @ DB0ABC.#BW.DEU.EU\r\n  SUBJECT: Links & more\r\n"
                          "  Home: http://en.example.org/wiki/Foo_(bar)\r\n"),
              std::string::npos)
        << dump(screen);
    EXPECT_NE(screen.find("  PR-Mail: M0XYZ@GB7XYZ.GBR.EURO\r\nok\r\n\r\n"), std::string::npos)
        << dump(screen);
  }
}

// Without the option the same session gives what runs have always given:
// one address and one link a line, forwarding lines read as text, and
// "SUBJECT: " an ordinary line.
TEST(EveryItemRun, SessionWithoutTheOptionAsEver) {
  TempDir dir;
  write_file(dir.file("links.txt"), crlf_lines(kSession));
  const ProgramRun run = linksift(dir, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> items = {
      "PR-Mail: 4711@DB0XYZ.BAY.DEU.EU",
      "E-Mail: Treffen @ www.example.de",
      "Home: www.example.de",
      "Home: www.example.com/shop)",
      "Home: http://en.example.org/wiki/Foo_(bar)",
      "E-Mail: 1.2@db0.example.org",
      "Home: https://l.example.org/a/1.2@db0.example.org/",
      "E-Mail: info@www.example.org",
      "Home: www.example.org",
      "E-Mail: .x@y.z",
      "Home: http://",
      "PR-Mail: g4xyz@mail.example.co.uk",
  };
  std::vector<std::string> list = {kDashes, "From: DK5AB @ DB0ABC.#BW.DEU.EU", "Subj: Treffen"};
  std::vector<std::string> tmp;
  for (const std::string& item : items) {
    list.push_back(item);
    tmp.push_back(item.substr(item.find(": ") + 2));
  }
  EXPECT_EQ(read_file(dir.file("links2.txt")), crlf_lines(list));
  EXPECT_EQ(read_file(dir.file("links.tmp")), crlf_lines(tmp));
  const std::string page = read_file(dir.file("links2.htm"));
  EXPECT_NE(page.find("\r\nE-Mail: <A HREF=\"mailto:Treffen @ www.example.de\">Treffen @ "
                      "www.example.de</A><BR>\r\nHome: <A HREF=\"http://www.example.de\">"
                      "www.example.de</A><BR>\r\n"),
            std::string::npos)
      << dump(page);
  EXPECT_EQ(page.find("SUBJECT"), std::string::npos);
}

// Long links and addresses, a line of 1,000 items, and a line of the most
// bytes a line may have with items at both ends: each item once, in order,
// in every output; whether the capture is scanned on a worker or not.
TEST(EveryItemRun, LongItemsAndCrowdedLines) {
  std::vector<std::string> lines = {"From: DK5AB", "Subj: long"};
  std::vector<std::string> items;
  std::string links;
  for (const std::size_t size : {300, 700, 2000}) {
    std::string link = "http://www.example.org/p" + std::to_string(size) + "/";
    link.append(size - link.size(), 'x');
    items.push_back(link);
    links += (links.empty() ? "(" : ", ") + link;
  }
  const std::string local(250, 'o');
  items.push_back(local + "@example.org");
  lines.push_back(links + "). " + local + "@example.org.");
  std::string crowded;
  for (int i = 0; i < 1000; ++i) {
    const std::string item = i % 2 == 0 ? "op" + std::to_string(i) + "@example.org"
                                        : "www.site" + std::to_string(i) + ".org";
    crowded += item + (i % 3 == 0 ? ", " : " ");
    items.push_back(item);
  }
  lines.push_back(crowded);
  std::string longest = "www.first.example ";
  longest.append(32767 - longest.size() - 18, '-');
  longest += " last@example.org.";
  ASSERT_EQ(longest.size(), 32767u);
  lines.push_back(longest);
  items.push_back("www.first.example");
  items.push_back("last@example.org");
  lines.push_back(crowded);  // each item once a run
  const std::string capture = crlf_lines(lines);

  for (const bool pipe : {false, true}) {
    TempDir dir;
    ProgramRun run;
    if (pipe) {
      run = linksift_from_pipe(dir, {"--all"}, capture);
    } else {
      write_file(dir.file("links.txt"), capture);
      run = linksift(dir, {"--all"});
    }
    const char* how = pipe ? "from a pipe" : "from a file";
    EXPECT_EQ(run.exit_code, 0) << how;
    EXPECT_EQ(run.err, "") << how;
    EXPECT_EQ(read_file(dir.file("links.tmp")), crlf_lines(items)) << how;
    std::vector<std::string> list = {kDashes, "From: DK5AB", "Subj: long"};
    for (const std::string& item : items) {
      list.push_back((item.find('@') != std::string::npos ? "E-Mail: " : "Home: ") + item);
    }
    EXPECT_EQ(read_file(dir.file("links2.txt")), crlf_lines(list)) << how;
    const std::string page = read_file(dir.file("links2.htm"));
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = page.find("</A><BR>\r\n", at)) != std::string::npos; ++at) {
      ++entries;
    }
    EXPECT_EQ(entries, items.size()) << how;
  }
}

}  // namespace
}  // namespace linksift

#!/usr/bin/env python3
# The page of a hostile capture under a real HTML parser: only the page's own
# tags, every text of the capture shown literally, every link a safe address.
"""Usage: hostile_page_test.py PATH-TO-LINKSIFT"""

import html.parser
import os
import subprocess
import sys
import tempfile
import unittest

LINKSIFT = None  # the binary under test, from the command line

# The tags the page is made of; anything else came from the capture.
PAGE_TAGS = {"html", "head", "title", "body", "menu", "li", "br", "a"}

HIGH_BYTES = bytes(range(0x80, 0x100))

FROM_1 = b'From: DL1XSS @ DB0XSS <script>alert("from")</script> & \'q\' \x81\x94\xe1'
SUBJ_1 = (b'Subj: <b onmouseover="x">bold</b> &amp; &lt;tag&gt; &#60; "quoted" '
          + HIGH_BYTES)
FROM_2 = b"From: <img src=x onerror=alert(1)>"
SUBJ_2 = b'Subj: "><a href="javascript:alert(3)">click</a>'

# Every link runs to its first space; the ones here carry quotes, markup, an
# ampersand and code page 437 bytes inside.
LINK_QUOTE = b'www.evil.example/"><script>alert(1)</script>'
LINK_QUERY = b"http://x.example/a?b=1&c=<i>\"'\x81"
LINK_UPPER = b"HTTPS://UPPER.EXAMPLE/\xe1\xe9"
LINK_SCHEME = b"www.js.example/javascript:alert(2)"
LINK_SECOND = b"www.second.example/<a>&gt;"
MAIL = b"dl1xss@example.org"
PACKET_MAIL = b"DL1XSS@DB0XSS.BAY.DEU.EU"

CAPTURE = b"\r\n".join([
    FROM_1,
    SUBJ_1,
    b"",
    LINK_QUOTE,
    b"see " + LINK_QUERY + b" now",
    LINK_UPPER,
    b"javascript:alert(1) " + LINK_SCHEME,
    b"mail " + MAIL + b" here",
    b"packet " + PACKET_MAIL,
    FROM_2,
    SUBJ_2,
    b"again " + LINK_SECOND,
    b"",
])


def text(raw):
    """What the page must show for bytes of the capture."""
    return raw.decode("cp437")


# The page's lines after <MENU>, each up to its <BR>, as a reader sees them.
EXPECTED_LINES = [
    text(FROM_1),
    text(SUBJ_1),
    "Home: " + text(LINK_QUOTE),
    "Home: " + text(LINK_QUERY),
    "Home: " + text(LINK_UPPER),
    "Home: " + text(LINK_SCHEME),
    "E-Mail: " + text(MAIL),
    "PR-Mail: " + text(PACKET_MAIL),
    text(FROM_2),
    text(SUBJ_2),
    "Home: " + text(LINK_SECOND),
]

# Every link of the page: its address and its text. A www. link gets
# http:// in front in the address only.
EXPECTED_LINKS = [
    ("http://" + text(LINK_QUOTE), text(LINK_QUOTE)),
    (text(LINK_QUERY), text(LINK_QUERY)),
    (text(LINK_UPPER), text(LINK_UPPER)),
    ("http://" + text(LINK_SCHEME), text(LINK_SCHEME)),
    ("mailto:" + text(MAIL), text(MAIL)),
    ("http://" + text(LINK_SECOND), text(LINK_SECOND)),
]


class PageReader(html.parser.HTMLParser):
    """Collects the tags, the links and the text lines of the list."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []    # (name, attributes) of every start tag
        self.links = []   # (href, text) of every A element
        self.lines = []   # the list's text, one entry per <BR>
        self.in_list = False
        self.line = ""
        self.link = None  # the open A: [href, text]

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, attrs))
        if tag == "menu":
            self.in_list = True
        elif tag == "br" and self.in_list:
            self.lines.append(self.line.lstrip("\r\n"))
            self.line = ""
        elif tag == "a":
            self.link = [dict(attrs).get("href"), ""]

    def handle_endtag(self, tag):
        self.tags.append(("/" + tag, []))
        if tag == "a" and self.link is not None:
            self.links.append(tuple(self.link))
            self.link = None
        elif tag == "menu":
            self.in_list = False

    def handle_data(self, data):
        if self.in_list:
            self.line += data
        if self.link is not None:
            self.link[1] += data


class HostilePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "links.txt"), "wb") as capture:
                capture.write(CAPTURE)
            with open("/dev/zero", "rb") as keys:
                run = subprocess.run([LINKSIFT], cwd=work, stdin=keys,
                                     capture_output=True, timeout=60)
            cls.run_result = run
            with open(os.path.join(work, "links2.htm"), "rb") as page:
                cls.page = page.read()
        cls.reader = PageReader()
        cls.reader.feed(cls.page.decode("ascii", errors="replace"))
        cls.reader.close()

    def test_the_run_ends_normally(self):
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr)
        self.assertEqual(self.run_result.stderr, b"")

    def test_every_high_byte_is_a_reference(self):
        high = [b for b in self.page if b >= 0x80]
        self.assertEqual(high, [], "raw bytes 0x80 to 0xFF in the page")

    def test_only_the_pages_own_tags(self):
        names = {name.lstrip("/") for name, _ in self.reader.tags}
        self.assertLessEqual(names, PAGE_TAGS)
        # The capture's <script>, <b>, <img> and <a> are text, so the page
        # holds exactly its own elements: six links, two list items.
        self.assertEqual(sum(1 for name, _ in self.reader.tags if name == "a"),
                         len(EXPECTED_LINKS))
        self.assertEqual(sum(1 for name, _ in self.reader.tags if name == "li"), 2)

    def test_links_have_only_a_safe_href(self):
        for name, attrs in self.reader.tags:
            if name != "a":
                continue
            self.assertEqual([key for key, _ in attrs], ["href"], attrs)
            href = attrs[0][1].lower()
            self.assertTrue(href.startswith(("mailto:", "http://", "https://")), href)

    def test_links_point_where_the_capture_says(self):
        self.assertEqual(self.reader.links, EXPECTED_LINKS)

    def test_texts_show_literally(self):
        self.assertEqual(self.reader.lines, EXPECTED_LINES)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    LINKSIFT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])

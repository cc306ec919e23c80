#!/usr/bin/env python3
# The page a run writes, in two stages.
#
# 1. Under Python's own HTML parser: the page of a hostile capture holds only
#    the page's own tags and no byte that needs a reference, shows every text
#    of the capture literally and links only where the capture says; the text
#    list, the register and the redirected log keep the capture's bytes; the
#    example's pages hold their links and groups. A capture in UTF-8 read with
#    --encoding=utf-8 gives a page that shows its characters, each ill-formed
#    sequence as U+FFFD.
# 2. In headless Chromium, where it is at hand: the same checks on the DOM
#    that Chromium builds from those pages and from the example's pages (of a
#    plain run and of one with --all, which takes every item), and the
#    contrast of the text and the links on the page's background, with and
#    without its picture. Without Chromium this stage is skipped and says so.
#
# Each stage also feeds deliberately broken pages to its checks and requires
# each fault to be caught.
"""Usage: page_test.py LINKSIFT [SOURCE-DIR]

SOURCE-DIR is the tree with examples/ (by default the one this file is in).
Chromium is LINKSIFT_CHROMIUM if set, else chromium or chromium-browser on
PATH. Exit status: 0 passed (the browser stage run or skipped), 1 failed.
"""

import html.parser
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

BROWSER_TIMEOUT_SECONDS = 60
TOOL_TIMEOUT_SECONDS = 60

TITLE = "ZEL447 AutoLinks"
GROUP_LINE = "-" * 79
# Everything the page itself consists of; anything else came from a capture.
PAGE_TAGS = {"html", "head", "title", "body", "menu", "li", "br", "a"}
# In Chromium's DOM the attributes of the second BODY tag land on the one body
# element, in the order written.
BODY_ATTRIBUTES = [
    ("background", "data/back_normal.jpg"),
    ("bgcolor", "#091A40"),
    ("text", "#FFFFFF"),
    ("link", "#DDDD00"),
    ("alink", "#FFFF00"),
    ("vlink", "#888800"),
]
# Elements that have no end tag.
VOID_ELEMENTS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
    "param", "source", "track", "wbr",
}

# The glyphs the page shows for the control bytes and DEL, from the code page
# 437 chart. TAB, LF and CR stay as they are. Python's cp437 codec reads these
# bytes as control characters, so they are written out here.
CONTROL_GLYPHS = {
    0x01: "\u263a", 0x02: "\u263b", 0x03: "\u2665", 0x04: "\u2666", 0x05: "\u2663",
    0x06: "\u2660", 0x07: "\u2022", 0x08: "\u25d8", 0x0B: "\u2642", 0x0C: "\u2640",
    0x0E: "\u266b", 0x0F: "\u263c", 0x10: "\u25ba", 0x11: "\u25c4", 0x12: "\u2195",
    0x13: "\u203c", 0x14: "\u00b6", 0x15: "\u00a7", 0x16: "\u25ac", 0x17: "\u21a8",
    0x18: "\u2191", 0x19: "\u2193", 0x1A: "\u2192", 0x1B: "\u2190", 0x1C: "\u221f",
    0x1D: "\u2194", 0x1E: "\u25b2", 0x1F: "\u25bc", 0x7F: "\u2302",
}


def shown(raw):
    """What the page must show for bytes of the capture."""
    return "".join(CONTROL_GLYPHS.get(b) or bytes([b]).decode("cp437") for b in raw)


def shown_utf8(raw):
    """What the page must show for bytes of a capture in UTF-8: each maximal
    ill-formed subpart and each C1 control as U+FFFD, the other control
    bytes as their code page 437 glyphs, as in every set."""
    return "".join("\ufffd" if 0x80 <= ord(c) < 0xA0 else CONTROL_GLYPHS.get(ord(c), c)
                   for c in raw.decode("utf-8", "replace"))


ALL_HIGH_BYTES = bytes(range(0x80, 0x100))
# Every control byte a line can hold (a CR ends it, an LF after it too, a
# Ctrl-Z ends the capture, a NUL is dropped), TAB among them, and DEL.
LINE_CONTROLS = bytes(b for b in range(1, 0x20) if b not in (0x0A, 0x0D, 0x1A)) + b"\x7f"

# Every script in here would change the title; the page must show it as text.
# The first message has no sender line, the third comes after a message list.
HOSTILE_LINES = [
    b"*** connected to DB0EVL",
    b"(DL1ABC) DB0EVL> R 1",
    b"Subj: <script>document.title='pwned'</script> \"quoted\" &amp; & <b>bold",
    b"To  : ALL @ WW",
    b"",
    b"see www.evil.org/<b> for more",
    b"or https://x.org/\"><script>document.title='pwned'</script>",
    b"or http://x.org/</a><a/href=javascript:document.title='pwned'>click",
    b"see http://x.example/a?b=1&c=<i>\"'\x81 now",
    b"Packet: EVIL@DB0EVL.BAY.DEU.EU",
    b"(DL1ABC) DB0EVL> R 2",
    b"From: <img src=x onerror=\"document.title='pwned'\"> @ <!-- DB0EVL",
    b"Subj: </MENU></HTML><plaintext> &lt;tag&gt; &#60; 'single' \x81ber Gr\x94\xe1e",
    b"",
    b"hTtP://mixed.example/a?b=1&c=2&amp;d",
    b"HTTPS://UPPER.EXAMPLE/PATH",
    b"javascript:alert(1) www.js.example/javascript:alert(2)",
    b"www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\"",
    b"www.m\x81nchen.example/stra\xe1e",
    b"mail to evil@example.org (E-) or by packet to",
    b"x-y_z@db0evl.bay.deu.eu",
    b"(DL1ABC) DB0EVL> L",
    b"  4713 > INTERNET  EVIL     22.12.26   5 Lines   100 Bytes <script>x</script>",
    b"(DL1ABC) DB0EVL> R 4713",
    b"From: EVIL @ DB0EVL <textarea><style> " + LINE_CONTROLS,
    b"Subj: all high bytes: " + ALL_HIGH_BYTES,
    b"",
    b"www.ok.example/<svg/onload=document.title='pwned'>",
    b"http://high.example/" + ALL_HIGH_BYTES,
    b"www.esc.example/\x1b[2J\x1b]0;pwned\x07\x7f",
    b"73",
]
HOSTILE_CAPTURE = b"\r\n".join(HOSTILE_LINES) + b"\r\n"

# Lines the hostile capture must give in links2.txt, with the capture's bytes
# as they are; without them the page checks would pass without having met the
# hostile text at all.
HOSTILE_LIST_LINES = [
    b"",
    b"Subj: <script>document.title='pwned'</script> \"quoted\" &amp; & <b>bold",
    b"Home: www.evil.org/<b>",
    b"Home: https://x.org/\"><script>document.title='pwned'</script>",
    b"Home: http://x.org/</a><a/href=javascript:document.title='pwned'>click",
    b"Home: http://x.example/a?b=1&c=<i>\"'\x81",
    b"PR-Mail: EVIL@DB0EVL.BAY.DEU.EU",
    b"From: <img src=x onerror=\"document.title='pwned'\"> @ <!-- DB0EVL",
    b"Subj: </MENU></HTML><plaintext> &lt;tag&gt; &#60; 'single' \x81ber Gr\x94\xe1e",
    b"Home: hTtP://mixed.example/a?b=1&c=2&amp;d",
    b"Home: HTTPS://UPPER.EXAMPLE/PATH",
    b"Home: www.js.example/javascript:alert(2)",
    b"Home: www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\"",
    b"Home: www.m\x81nchen.example/stra\xe1e",
    b"E-Mail: evil@example.org",
    b"PR-Mail: x-y_z@db0evl.bay.deu.eu",
    b"From: EVIL @ DB0EVL <textarea><style> " + LINE_CONTROLS,
    b"Subj: all high bytes: " + ALL_HIGH_BYTES,
    b"Home: www.ok.example/<svg/onload=document.title='pwned'>",
    b"Home: http://high.example/" + ALL_HIGH_BYTES,
    b"Home: www.esc.example/\x1b[2J\x1b]0;pwned\x07\x7f",
]
# The register, in report order, with the bytes as read.
HOSTILE_REGISTER = [
    b"www.evil.org/<b>",
    b"https://x.org/\"><script>document.title='pwned'</script>",
    b"http://x.org/</a><a/href=javascript:document.title='pwned'>click",
    b"http://x.example/a?b=1&c=<i>\"'\x81",
    b"EVIL@DB0EVL.BAY.DEU.EU",
    b"hTtP://mixed.example/a?b=1&c=2&amp;d",
    b"HTTPS://UPPER.EXAMPLE/PATH",
    b"www.js.example/javascript:alert(2)",
    b"www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\"",
    b"www.m\x81nchen.example/stra\xe1e",
    b"evil@example.org",
    b"x-y_z@db0evl.bay.deu.eu",
    b"www.ok.example/<svg/onload=document.title='pwned'>",
    b"http://high.example/" + ALL_HIGH_BYTES,
    b"www.esc.example/\x1b[2J\x1b]0;pwned\x07\x7f",
]

# A capture in UTF-8: umlauts, a dash, the euro, a character beyond the
# basic plane, hostile text, and sequences that are no UTF-8 (cut short, a
# surrogate, an overlong form, a C1 control) among them.
UTF8_LINES = [
    "From: DL1\u00c4\u00d6\u00dc @ DB0M\u00dcN".encode(),
    "Subj: Gr\u00fc\u00dfe aus M\u00fcnchen \u2013 73 \u20ac \U0001F4FB <b>&amp;".encode()
    + b" \xc3 \xe2\x82|",
    b"",
    "see www.m\u00fcnchen.example/stra\u00dfe?q=\u20ac now".encode(),
    "or https://ru.example.org/\u0432\u0438\u043a\u0438/\u0401\u0436\U0001F4FB".encode()
    + b"\xed\xa0\x80\xc0\xaf",
    "J\u00fcrgen: dl1xyz@example.org (E-)".encode(),
    b"(DL1ABC) DB0MUN> R 2",
    b"From: X\xc2\x85Y \x1b[2J \xf4\x90\x80\x80",
    "Subj: <script>document.title='pwned'</script> \u201cquoted\u201d".encode(),
    b"",
    "www.ok.example/<svg/onload=document.title='pwned'>\u00e4".encode(),
]
UTF8_CAPTURE = b"\r\n".join(UTF8_LINES) + b"\r\n"
UTF8_LINKS = [(shown_utf8(href), shown_utf8(text)) for href, text in [
    (b"http://" + UTF8_LINES[3][4:-4], UTF8_LINES[3][4:-4]),
    (UTF8_LINES[4][3:], UTF8_LINES[4][3:]),
    (b"mailto:dl1xyz@example.org", b"dl1xyz@example.org"),
    (b"http://" + UTF8_LINES[10], UTF8_LINES[10]),
]]

# Every link of a page, in order, as (address, text), written out: a link
# that begins with http:// or https:// in any letter case points at itself,
# any other gets http:// in front; a mail address gets mailto:.
HOSTILE_LINKS = [(shown(href), shown(text)) for href, text in [
    (b"http://www.evil.org/<b>", b"www.evil.org/<b>"),
    (b"https://x.org/\"><script>document.title='pwned'</script>",
     b"https://x.org/\"><script>document.title='pwned'</script>"),
    (b"http://x.org/</a><a/href=javascript:document.title='pwned'>click",
     b"http://x.org/</a><a/href=javascript:document.title='pwned'>click"),
    (b"http://x.example/a?b=1&c=<i>\"'\x81", b"http://x.example/a?b=1&c=<i>\"'\x81"),
    (b"hTtP://mixed.example/a?b=1&c=2&amp;d", b"hTtP://mixed.example/a?b=1&c=2&amp;d"),
    (b"HTTPS://UPPER.EXAMPLE/PATH", b"HTTPS://UPPER.EXAMPLE/PATH"),
    (b"http://www.js.example/javascript:alert(2)", b"www.js.example/javascript:alert(2)"),
    (b"http://www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\"",
     b"www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\""),
    (b"http://www.m\x81nchen.example/stra\xe1e", b"www.m\x81nchen.example/stra\xe1e"),
    (b"mailto:evil@example.org", b"evil@example.org"),
    (b"http://www.ok.example/<svg/onload=document.title='pwned'>",
     b"www.ok.example/<svg/onload=document.title='pwned'>"),
    (b"http://high.example/" + ALL_HIGH_BYTES, b"http://high.example/" + ALL_HIGH_BYTES),
    (b"http://www.esc.example/\x1b[2J\x1b]0;pwned\x07\x7f",
     b"www.esc.example/\x1b[2J\x1b]0;pwned\x07\x7f"),
]]
EXAMPLE_LINKS = [
    ("http://www.example.org/sdr/software.html", "http://www.example.org/sdr/software.html"),
    ("https://docs.example.net/sdr/einstieg/", "https://docs.example.net/sdr/einstieg/"),
    ("http://www.example.com/shop)", "www.example.com/shop)"),
    ("mailto:dl2xyz@example.org", "dl2xyz@example.org"),
    ("HTTP://WWW.EXAMPLE.NET/WASSERFALL.HTM", "HTTP://WWW.EXAMPLE.NET/WASSERFALL.HTM"),
    ("http://example.com/liste.pdf?stand=2026&format=a4",
     "http://example.com/liste.pdf?stand=2026&format=a4"),
    ("mailto:dl3qrs@example.com", "dl3qrs@example.com"),
    ("http://www.example.org/net", "www.example.org/net"),
    ("https://logs.example.org/2026/", "https://logs.example.org/2026/"),
    ("http://www.example.com/shop", "www.example.com/shop"),
    ("http://www.example.net/anfahrt.", "www.example.net/anfahrt."),
]

# The links of the example's page when the run takes every item of a line.
EXAMPLE_EVERY_ITEM_LINKS = [
    ("http://www.example.org/sdr/software.html", "http://www.example.org/sdr/software.html"),
    ("https://docs.example.net/sdr/einstieg/", "https://docs.example.net/sdr/einstieg/"),
    ("http://www.example.com/shop", "www.example.com/shop"),
    ("mailto:dl2xyz@example.org", "dl2xyz@example.org"),
    ("mailto:ov-musterstadt@example.net", "ov-musterstadt@example.net"),
    ("HTTP://WWW.EXAMPLE.NET/WASSERFALL.HTM", "HTTP://WWW.EXAMPLE.NET/WASSERFALL.HTM"),
    ("http://example.com/liste.pdf?stand=2026&format=a4",
     "http://example.com/liste.pdf?stand=2026&format=a4"),
    ("mailto:dl3qrs@example.com", "dl3qrs@example.com"),
    ("http://www.example.org/net", "www.example.org/net"),
    ("https://logs.example.org/2026/", "https://logs.example.org/2026/"),
    ("mailto:net-control@example.org", "net-control@example.org"),
    ("mailto:g4xyz@mail.example.co.uk", "g4xyz@mail.example.co.uk"),
    ("http://www.example.net/anfahrt", "www.example.net/anfahrt"),
]

# Faults the checks must catch, each made in a copy of the example's page:
# (name, bytes found in the page, bytes put in their place, fragments that
# must all appear among the problems reported, and further ones that only
# the parser stage or only the browser stage shows).
BROKEN_PAGES = [
    ("a subject with an unescaped script",
     b"Subj: Re: SDR-Links<BR>",
     b"Subj: Re: SDR-Links<script>document.title='pwned'</script><BR>",
     ("<script>",), (), ("title is 'pwned'",)),
    ("a www. link without http://",
     b'HREF="http://www.example.org/net"',
     b'HREF="www.example.org/net"',
     ("href 'www.example.org/net'",), (), ()),
    ("a PR-Mail address as a link",
     b"PR-Mail: DL3QRS@DB0QRS.NRW.DEU.EU<BR>",
     b'PR-Mail: <A HREF="mailto:DL3QRS@DB0QRS.NRW.DEU.EU">'
     b"DL3QRS@DB0QRS.NRW.DEU.EU</A><BR>",
     ("PR-Mail address shown as a link",), (), ()),
    ("a high byte referenced by its byte value",
     b"f&#252;r die Runde",
     b"f&#129;r die Runde",
     ("shows 'Subj: SDR-Links f\\x81r die Runde'",), (), ()),
    ("a control byte written as it is",
     b"f&#252;r die Runde",
     b"f\x1b[2Jr die Runde",
     ("shows 'Subj: SDR-Links f\\x1b[2Jr die Runde'",), ("byte 0x1b as it is",), ()),
    ("two groups in one list item",
     b"<LI>From: DL3QRS",
     b"From: DL3QRS",
     ("3 list items for 4 groups",), (), ()),
    ("an attribute on a link",
     b'HREF="mailto:dl3qrs@example.com"',
     b'HREF="mailto:dl3qrs@example.com" onclick="x"',
     ("attributes [('href', 'mailto:dl3qrs@example.com'), ('onclick', 'x')]",), (), ()),
]


class Failure(Exception):
    """A step that could not be carried out (tool or browser failed)."""


# --- The one parser ---------------------------------------------------------

class Element:
    def __init__(self, tag, attrs):
        self.tag = tag
        self.attrs = attrs
        self.children = []  # text (str) and Element, in document order

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def descendants(self):
        for child in self.children:
            if isinstance(child, Element):
                yield child
                yield from child.descendants()


class PageParser(html.parser.HTMLParser):
    """A tree of an HTML text, the page as written or the DOM Chromium
    serialised; character references are decoded in text and in attribute
    values. A list item ends where the next one starts, as in HTML."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.document = Element("#document", [])
        self.open = [self.document]
        self.other_nodes = []  # comments, declarations, processing instructions

    def handle_starttag(self, tag, attrs):
        if tag == "li":
            for depth in range(len(self.open) - 1, 0, -1):
                if self.open[depth].tag == "li":
                    del self.open[depth:]
                    break
        element = Element(tag, attrs)
        self.open[-1].children.append(element)
        if tag not in VOID_ELEMENTS:
            self.open.append(element)

    def handle_startendtag(self, tag, attrs):
        self.open[-1].children.append(Element(tag, attrs))

    def handle_endtag(self, tag):
        for depth in range(len(self.open) - 1, 0, -1):
            if self.open[depth].tag == tag:
                del self.open[depth:]
                return

    def handle_data(self, data):
        children = self.open[-1].children
        if children and isinstance(children[-1], str):
            children[-1] += data
        else:
            children.append(data)

    def handle_comment(self, data):
        self.other_nodes.append("comment <!--%s-->" % data)

    def handle_decl(self, decl):
        self.other_nodes.append("declaration <!%s>" % decl)

    def unknown_decl(self, data):
        self.other_nodes.append("declaration <![%s]>" % data)

    def handle_pi(self, data):
        self.other_nodes.append("processing instruction <?%s>" % data)


def parse(text):
    parser = PageParser()
    parser.feed(text)
    parser.close()
    return parser


# --- The checks ---------------------------------------------------------------

def read_groups(list_bytes, problems, decode):
    """The groups of links2.txt, each as its lines as the page must show them
    (`decode` gives that for a line's bytes)."""
    lines = list_bytes.split(b"\r\n")
    if lines[-1] == b"":
        lines.pop()
    groups = []
    for number, line in enumerate(lines, 1):
        if line == GROUP_LINE.encode():
            groups.append([])
        elif not groups:
            problems.append("links2.txt line %d comes before the first group" % number)
        else:
            groups[-1].append(decode(line))
    for number, group in enumerate(groups, 1):
        if len(group) < 3:
            problems.append("links2.txt group %d has no entry: %r" % (number, group))
    return groups


def child_elements(parent, where, problems):
    """The element children of `parent`; text between them must be blank."""
    elements = []
    for child in parent.children:
        if isinstance(child, Element):
            elements.append(child)
        elif child.strip():
            problems.append("text %r directly in %s" % (child, where))
    return elements


def only_child(parent, tag, where, problems):
    children = child_elements(parent, where, problems)
    tags = [c.tag for c in children]
    if tag not in tags:
        problems.append("no <%s> in %s (found %s)" % (tag, where, tags))
        return None
    if tags.count(tag) != 1:
        problems.append("%d <%s> in %s" % (tags.count(tag), tag, where))
    return children[tags.index(tag)]


def item_lines(item):
    """The lines of a list item as lists of text and elements, split at its
    BR elements; the line break the page writes after each BR is dropped."""
    lines = [[]]
    for child in item.children:
        if isinstance(child, Element) and child.tag == "br":
            lines.append([])
        else:
            lines[-1].append(child)
    for line in lines[1:]:
        if line and isinstance(line[0], str):
            line[0] = re.sub(r"^\r?\n", "", line[0])
    return [[part for part in line if part != ""] for line in lines]


def line_text(line):
    return "".join(p if isinstance(p, str) else p.text() for p in line)


def check_entry(line, expected, where, problems):
    """An entry's line: a Home or E-Mail entry is its kind and one link with
    its text, a PR-Mail entry is text only."""
    elements = [p for p in line if isinstance(p, Element)]
    for kind in ("Home: ", "E-Mail: "):
        if not expected.startswith(kind):
            continue
        if len(line) != 2 or line[0] != kind or not isinstance(line[1], Element):
            problems.append("%s: not %r and one link but %r" % (where, kind, [
                p if isinstance(p, str) else "<%s>" % p.tag for p in line]))
        elif line[1].tag != "a" or any(isinstance(c, Element) for c in line[1].children):
            problems.append("%s: <%s> with elements inside, not one link" % (where, line[1].tag))
        return
    if expected.startswith("PR-Mail: "):
        if elements:
            problems.append("%s: PR-Mail address shown as a link or other element: %s"
                            % (where, ["<%s>" % e.tag for e in elements]))
        return
    problems.append("%s: links2.txt has an entry of no known kind" % where)


def check_links(everything, links, problems):
    """Every link of the page, in order, against the table; each with its
    address as its only attribute and one of the page's own schemes."""
    anchors = [e for e in everything if e.tag == "a"]
    for number, anchor in enumerate(anchors, 1):
        if [key for key, _ in anchor.attrs] != ["href"]:
            problems.append("link %d has attributes %r" % (number, anchor.attrs))
            continue
        if not anchor.attrs[0][1].lower().startswith(("http://", "https://", "mailto:")):
            problems.append("link %d has the unsafe href %r" % (number, anchor.attrs[0][1]))
    found = [(dict(a.attrs).get("href"), a.text()) for a in anchors]
    if len(found) != len(links):
        problems.append("%d links, the capture gives %d" % (len(found), len(links)))
    for number, ((href, text), (want_href, want_text)) in enumerate(zip(found, links), 1):
        if (href, text) != (want_href, want_text):
            problems.append("link %d: href %r text %r, expected href %r text %r"
                            % (number, href, text, want_href, want_text))


def check_page(page, list_bytes, links, rendered, decode=shown):
    """Every way in which a page differs from links2.txt and the table of its
    links, as one sentence each; an empty list when the page is right.
    `page` is the page as written (bytes) or Chromium's DOM (rendered);
    `decode` gives what the page shows for bytes of the capture."""
    problems = []
    groups = read_groups(list_bytes, problems, decode)
    if rendered:
        text = page
    else:
        for offset, b in enumerate(page):
            if b >= 0x7F or (b < 0x20 and b not in (0x09, 0x0A, 0x0D)):
                problems.append("byte 0x%02x as it is at offset %d of the page" % (b, offset))
        text = page.decode("ascii", errors="replace")
    parser = parse(text)
    problems.extend("%s in the page" % node for node in parser.other_nodes)

    everything = list(parser.document.descendants())
    foreign = sorted({e.tag for e in everything} - PAGE_TAGS)
    if foreign:
        problems.append("elements that are not the page's own: %s"
                        % ", ".join("<%s>" % t for t in foreign))
    check_links(everything, links, problems)

    if rendered:
        titles = [e.text() for e in everything if e.tag == "title"]
        if titles != [TITLE]:
            problems.append("title is %s, not %r: a script ran or the head changed"
                            % (", ".join(repr(t) for t in titles) or "missing", TITLE))
        root = only_child(parser.document, "html", "the document", problems)
        if root is None:
            return problems
        only_child(root, "head", "<html>", problems)
        body = only_child(root, "body", "<html>", problems)
        if body is None:
            return problems
        if body.attrs != BODY_ATTRIBUTES:
            problems.append("body attributes are %r, not %r" % (body.attrs, BODY_ATTRIBUTES))
        menu = only_child(body, "menu", "<body>", problems)
    else:
        menus = [e for e in everything if e.tag == "menu"]
        if len(menus) != 1:
            problems.append("%d <menu> in the page" % len(menus))
        menu = menus[0] if menus else None
    if menu is None:
        return problems

    items = child_elements(menu, "<menu>", problems)
    strays = sorted({e.tag for e in items} - {"li"})
    if strays:
        problems.append("<menu> holds %s besides list items" % strays)
    items = [e for e in items if e.tag == "li"]
    if len(items) != len(groups):
        problems.append("%d list items for %d groups" % (len(items), len(groups)))

    for number, (item, group) in enumerate(zip(items, groups), 1):
        if item.attrs:
            problems.append("list item %d has attributes %r" % (number, item.attrs))
        for br in (c for c in item.children if isinstance(c, Element) and c.tag == "br"):
            if br.attrs:
                problems.append("list item %d has a <br> with attributes %r" % (number, br.attrs))
        lines = item_lines(item)
        trailing = lines.pop()
        if line_text(trailing).strip() or any(isinstance(p, Element) for p in trailing):
            problems.append("list item %d goes on after its last line: %r"
                            % (number, line_text(trailing)))
        if len(lines) != len(group):
            problems.append("list item %d has %d lines, links2.txt %d: %r"
                            % (number, len(lines), len(group), [line_text(l) for l in lines]))
        for index, (line, expected) in enumerate(zip(lines, group)):
            where = "list item %d line %d" % (number, index + 1)
            shown_line = line_text(line)
            if shown_line != expected:
                problems.append("%s shows %r, links2.txt has %r" % (where, shown_line, expected))
            if index < 2:
                elements = [p.tag for p in line if isinstance(p, Element)]
                if elements:
                    problems.append("%s (%s) holds elements %s"
                                    % (where, "sender" if index == 0 else "subject", elements))
            else:
                check_entry(line, expected, where, problems)
    return problems


def check_hostile_outputs(run, directory):
    """The outputs other than the page keep the capture's bytes as read."""
    problems = []
    listed = set((directory / "links2.txt").read_bytes().split(b"\r\n"))
    problems += ["links2.txt lacks the line %r" % line
                 for line in HOSTILE_LIST_LINES if line not in listed]
    register = (directory / "links.tmp").read_bytes()
    if register != b"".join(item + b"\r\n" for item in HOSTILE_REGISTER):
        problems.append("links.tmp is %r" % register)
    log = set(run.stdout.split(b"\r\n"))
    for line in (b"  Home: www.esc.example/\x1b[2J\x1b]0;pwned\x07\x7f",
                 b"- From: EVIL @ DB0EVL <textarea><style> " + LINE_CONTROLS):
        if line not in log:
            problems.append("the redirected log lacks the line %r" % line)
    return problems


def check_utf8_outputs(directory):
    """The list and the register of a capture in UTF-8 keep its bytes."""
    problems = []
    listed = (directory / "links2.txt").read_bytes().split(b"\r\n")
    for line in (UTF8_LINES[1], UTF8_LINES[7]):
        if line not in listed:
            problems.append("links2.txt lacks the line %r" % line)
    register = (directory / "links.tmp").read_bytes().split(b"\r\n")
    if register[1] != UTF8_LINES[4][len(b"or "):]:
        problems.append("links.tmp is %r" % register)
    return problems


def self_test(example_page, check, rendered):
    """Each broken copy of the example's page must be caught by `check`
    (bytes of a page -> problems); per case its name, the faults missed and
    the problems that show it."""
    results = []
    for name, found, replacement, fragments, parser_only, browser_only in BROKEN_PAGES:
        if example_page.count(found) != 1:
            results.append((name, ["the example page no longer holds %r once" % found], []))
            continue
        caught = check(example_page.replace(found, replacement))
        wanted = fragments + (browser_only if rendered else parser_only)
        missed = ["no problem mentions %r; reported: %r" % (f, caught)
                  for f in wanted if not any(f in p for p in caught)]
        shown_problems = [] if missed else [next(p for p in caught if f in p) for f in wanted]
        results.append((name, missed, shown_problems))
    return results


# --- Running the tool and the browser ------------------------------------------

def run_linksift(tool, directory, capture, options=()):
    with open("/dev/zero", "rb") as keys:
        try:
            result = subprocess.run([tool, *options, capture], cwd=directory, stdin=keys,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=TOOL_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("linksift did not finish within %d s" % TOOL_TIMEOUT_SECONDS)
    if result.returncode != 0 or result.stderr:
        raise Failure("linksift ended with status %d: %s"
                      % (result.returncode, result.stderr.decode("cp437").strip()))
    return result


def find_browser():
    named = os.environ.get("LINKSIFT_CHROMIUM", "")
    if named:
        found = shutil.which(named)
        if found is None:
            raise Failure("LINKSIFT_CHROMIUM=%s is not a program that can be run" % named)
        return found
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found is not None:
            return found
    return None


def run_browser(browser, page, *arguments):
    """Runs headless Chromium on `page`; its standard output."""
    profile = tempfile.mkdtemp(prefix="linksift-chromium-")
    try:
        command = [browser, "--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--disable-quic", "--hide-scrollbars",
                   "--user-data-dir=" + profile]
        # Chromium refuses to start as root with its sandbox on.
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command += list(arguments) + [page.resolve().as_uri()]
        # Its own session, so that the browser and every helper process it
        # starts can be ended together.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = process.communicate(timeout=BROWSER_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise Failure("%s did not finish within %d s on %s"
                          % (browser, BROWSER_TIMEOUT_SECONDS, page))
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)  # helpers left behind
            except ProcessLookupError:
                pass
        if process.returncode != 0:
            tail = err.decode("utf-8", "replace").strip().splitlines()[-5:]
            raise Failure("%s ended with status %d on %s:\n  %s"
                          % (browser, process.returncode, page, "\n  ".join(tail)))
        return out
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def dump_dom(browser, page):
    """The DOM Chromium builds for `page`, serialised as HTML."""
    out = run_browser(browser, page, "--dump-dom")
    if not out.strip():
        raise Failure("%s gave no DOM for %s" % (browser, page))
    return out.decode("utf-8")


# --- Contrast -------------------------------------------------------------------

def read_png(data):
    """Width, height and rows of (r, g, b) pixels of an 8-bit RGB or RGBA
    PNG file, as Chromium writes its screenshots."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("the screenshot is not a PNG file")
    position, stream = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            stream += body
        position += 12 + length
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise Failure("screenshot of depth %d colour type %d" % (depth, colour))
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(stream)
    stride = width * size
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            left = line[x - size] if x >= size else 0
            up = previous[x]
            corner = previous[x - size] if x >= size else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                           (abs(guess - corner), 2, corner))[2]
                line[x] = (line[x] + near) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, size)])
        previous = line
    return width, height, rows


def luminance(rgb):
    def channel(value):
        value /= 255
        return value / 12.92 if value <= 0.04045 else ((value + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(first, second):
    light, dark = max(first, second), min(first, second)
    return (light + 0.05) / (dark + 0.05)


def colour(value):
    """(r, g, b) of a colour as Chromium gives it: rgb(...) or #rrggbb."""
    match = re.fullmatch(r"rgba?\((\d+), (\d+), (\d+)(, [\d.]+)?\)", value)
    if match:
        return tuple(int(v) for v in match.groups()[:3])
    match = re.fullmatch(r"#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})", value)
    if match:
        return tuple(int(v, 16) for v in match.groups())
    raise Failure("not a colour: %r" % value)


# Written into a copy of the page: the colours Chromium computed for the text
# and the links, and the visited and active link colours as its DOM holds
# them (no page can read the colour of a visited link).
COLOUR_PROBE = b"""<SCRIPT>
var body = getComputedStyle(document.body);
document.title = JSON.stringify({
  text: body.color, background: body.backgroundColor, picture: body.backgroundImage,
  link: getComputedStyle(document.querySelector("a")).color,
  vlink: document.vlinkColor, alink: document.alinkColor});
</SCRIPT>"""
# Written into another copy: every text transparent, so that a screenshot
# holds only what the page paints behind its text.
BACKGROUND_PROBE = b"<STYLE>*{color:transparent!important;text-decoration:none!important}</STYLE>"
MINIMUM_CONTRAST = 4.5


def check_contrast(browser, directory, page_bytes, with_picture):
    """The contrast of the text and the links against every pixel of the
    background Chromium paints, in a window of 900 x 700; the problems and
    a line of figures."""
    problems = []
    probe = directory / "colours.htm"
    probe.write_bytes(page_bytes + COLOUR_PROBE)
    titles = [e.text() for e in parse(dump_dom(browser, probe)).document.descendants()
              if e.tag == "title"]
    try:
        computed = json.loads(titles[-1])
    except (IndexError, ValueError):
        raise Failure("the colour probe gave the title %r" % titles)
    probe = directory / "background.htm"
    probe.write_bytes(page_bytes.replace(b"</HEAD>", BACKGROUND_PROBE + b"</HEAD>", 1))
    shot = directory / "background.png"
    run_browser(browser, probe, "--window-size=900,700", "--screenshot=%s" % shot)
    _, _, rows = read_png(shot.read_bytes())
    pixels = {pixel for row in rows for pixel in row}
    levels = [luminance(p) for p in pixels]
    darkest, lightest = min(levels), max(levels)

    plain = colour(computed["background"])
    if with_picture:
        if "back_normal.jpg" not in computed["picture"] or len(pixels) < 100:
            problems.append("the picture is not drawn: background image %r, %d colours"
                            % (computed["picture"], len(pixels)))
        # No page can read how a visited or active link is drawn, so on the
        # picture only the colours Chromium computed are checked.
        checked = ("text", "link")
    else:
        if pixels != {plain}:
            problems.append("the background is not one colour %r: %d colours"
                            % (plain, len(pixels)))
        checked = ("text", "link", "vlink", "alink")
    figures = []
    for name in ("text", "link", "vlink", "alink"):
        level = luminance(colour(computed[name]))
        worst = min(contrast(level, darkest), contrast(level, lightest))
        figures.append("%s %s %.2f:1" % (name, computed[name], worst))
        if name in checked and worst < MINIMUM_CONTRAST:
            problems.append("%s %s has a contrast of %.2f:1 on the background, below %.1f:1"
                            % (name, computed[name], worst, MINIMUM_CONTRAST))
    return problems, "background %s%s; %s" % (
        computed["background"], " and the picture" if with_picture else "", ", ".join(figures))


# --- The stages -------------------------------------------------------------------

def report(name, problems, details=()):
    if problems:
        print("FAIL %s:" % name)
        for problem in problems:
            print("  " + problem)
    else:
        print("ok   %s" % name)
        for detail in details:
            print("       %s" % detail)
    return not problems


def report_self_test(stage, results):
    passed = True
    for name, missed, caught in results:
        passed &= report("%s self-test: %s is caught" % (stage, name), missed,
                         ["caught: %s" % c for c in caught])
    return passed


def parser_stage(hostile, example, every_item, utf8):
    print("== stage 1: the page under Python's HTML parser")
    passed = report("hostile page", check_page(hostile["page"], hostile["list"],
                                               HOSTILE_LINKS, rendered=False))
    passed &= report("hostile outputs other than the page",
                     check_hostile_outputs(hostile["run"], hostile["dir"]))
    passed &= report("page of a capture in UTF-8", check_page(
        utf8["page"], utf8["list"], UTF8_LINKS, rendered=False, decode=shown_utf8))
    passed &= report("outputs of a capture in UTF-8 other than the page",
                     check_utf8_outputs(utf8["dir"]))
    passed &= report("example page", check_page(example["page"], example["list"],
                                                EXAMPLE_LINKS, rendered=False))
    passed &= report("example page with --all",
                     check_page(every_item["page"], every_item["list"], EXAMPLE_EVERY_ITEM_LINKS,
                                rendered=False))

    def check(page):
        return check_page(page, example["list"], EXAMPLE_LINKS, rendered=False)
    return passed & report_self_test("parser", self_test(example["page"], check, False))


def browser_stage(browser, hostile, example, every_item, utf8, work):
    print("== stage 2: the page in %s" % browser)
    passed = True
    for name, run, links, decode in (
            ("hostile page", hostile, HOSTILE_LINKS, shown),
            ("example page", example, EXAMPLE_LINKS, shown),
            ("example page with --all", every_item, EXAMPLE_EVERY_ITEM_LINKS, shown),
            ("page of a capture in UTF-8", utf8, UTF8_LINKS, shown_utf8)):
        passed &= report(name, check_page(dump_dom(browser, run["dir"] / "links2.htm"),
                                          run["list"], links, rendered=True, decode=decode))

    broken = work / "broken"
    broken.mkdir()

    def check(page):
        path = broken / "links2.htm"
        path.write_bytes(page)
        return check_page(dump_dom(browser, path), example["list"], EXAMPLE_LINKS,
                          rendered=True)
    passed &= report_self_test("browser", self_test(example["page"], check, True))

    # The example's page beside its picture, and alone in a folder.
    alone = work / "alone"
    alone.mkdir()
    for name, directory, with_picture in (("with its picture", example["dir"], True),
                                          ("without its picture", alone, False)):
        problems, figures = check_contrast(browser, directory, example["page"], with_picture)
        passed &= report("contrast of the text and the links %s" % name, problems, [figures])
    # The check itself: white text on a white page must fail.
    white = example["page"].replace(b'BGCOLOR="#091A40"', b'BGCOLOR="#FFFFFF"')
    problems, _ = check_contrast(browser, alone, white, False)
    caught = [p for p in problems if p.startswith("text ")]
    passed &= report("contrast self-test: white on white is caught",
                     [] if caught else ["no problem about the text; reported: %r" % problems],
                     ["caught: %s" % p for p in caught])
    return passed


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    tool = str(Path(argv[1]).resolve())
    source = Path(argv[2] if len(argv) == 3 else Path(__file__).resolve().parent.parent)
    work = Path(tempfile.mkdtemp(prefix="linksift-page-"))
    try:
        hostile = {"dir": work / "hostile"}
        hostile["dir"].mkdir()
        (hostile["dir"] / "evil.txt").write_bytes(HOSTILE_CAPTURE)
        hostile["run"] = run_linksift(tool, hostile["dir"], "evil.txt")
        example = {"dir": work / "example"}
        example["dir"].mkdir()
        shutil.copy(source / "examples" / "links.txt", example["dir"] / "links.txt")
        shutil.copytree(source / "examples" / "data", example["dir"] / "data")
        example["run"] = run_linksift(tool, example["dir"], "links.txt")
        every_item = {"dir": work / "every-item"}
        every_item["dir"].mkdir()
        shutil.copy(source / "examples" / "links.txt", every_item["dir"] / "links.txt")
        every_item["run"] = run_linksift(tool, every_item["dir"], "links.txt", ["--all"])
        utf8 = {"dir": work / "utf8"}
        utf8["dir"].mkdir()
        (utf8["dir"] / "links.txt").write_bytes(UTF8_CAPTURE)
        utf8["run"] = run_linksift(tool, utf8["dir"], "links.txt", ["--encoding=utf-8"])
        for run in (hostile, example, every_item, utf8):
            run["page"] = (run["dir"] / "links2.htm").read_bytes()
            run["list"] = (run["dir"] / "links2.txt").read_bytes()

        passed = parser_stage(hostile, example, every_item, utf8)
        browser = find_browser()
        if browser is None:
            print("SKIP stage 2 (the page in a browser): neither chromium nor chromium-browser "
                  "is on PATH and LINKSIFT_CHROMIUM is not set (Debian: apt-get install chromium)")
        else:
            passed &= browser_stage(browser, hostile, example, every_item, utf8, work)
    except Failure as failure:
        passed = report("run", [str(failure)])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

# The page in a real browser: links2.htm of the bundled example and of a hostile
# capture, rendered by headless Chromium and checked from the DOM it builds.
"""Usage: browser_test.py LINKSIFT [SOURCE-DIR]

Runs LINKSIFT on examples/links.txt of SOURCE-DIR (by default the tree this
file is in) and on a hostile capture written here, opens each links2.htm in
headless Chromium with --dump-dom and checks the DOM that Chromium built
against links2.txt of the same run: one list item per group, the sender and
subject lines shown as written, every entry's link pointing at its address,
PR-Mail addresses as plain text, no element, comment or script from the
capture. A self-test then feeds deliberately broken copies of the page to the
same checks and requires each to be caught.

Chromium is LINKSIFT_CHROMIUM if set, else chromium or chromium-browser on
PATH. Exit status: 0 passed, 1 failed, 77 skipped (no Chromium).
"""

import html.parser
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

EXIT_SKIP = 77
BROWSER_TIMEOUT_SECONDS = 60
TOOL_TIMEOUT_SECONDS = 60

TITLE = "ZEL447 AutoLinks"
GROUP_LINE = "-" * 79
# Everything the page itself consists of; Chromium adds nothing to it.
PAGE_ELEMENTS = {"html", "head", "title", "body", "menu", "li", "br", "a"}
# The first BODY tag has no attributes, so the second one's all land on the
# one body element, in the order written.
BODY_ATTRIBUTES = [
    ("background", "data/back_normal.jpg"),
    ("bgcolor", "#091A40"),
    ("text", "#FFFFFF"),
    ("link", "#DDDD00"),
    ("alink", "#FFFF00"),
    ("vlink", "#888800"),
]
# Elements the serialised DOM writes without an end tag.
VOID_ELEMENTS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
    "param", "source", "track", "wbr",
}

ALL_HIGH_BYTES = bytes(range(0x80, 0x100))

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
    b"Packet: EVIL@DB0EVL.BAY.DEU.EU",
    b"(DL1ABC) DB0EVL> R 2",
    b"From: <img src=x onerror=\"document.title='pwned'\"> @ <!-- DB0EVL",
    b"Subj: </MENU></HTML><plaintext> &lt;tag&gt; &#60; 'single' \x81ber Gr\x94\xe1e",
    b"",
    b"hTtP://mixed.example/a?b=1&c=2&amp;d",
    b"HTTPS://UPPER.EXAMPLE/PATH",
    b"www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\"",
    b"www.m\x81nchen.example/stra\xe1e",
    b"mail to evil@example.org (E-) or by packet to",
    b"x-y_z@db0evl.bay.deu.eu",
    b"(DL1ABC) DB0EVL> L",
    b"  4713 > INTERNET  EVIL     22.12.26   5 Lines   100 Bytes <script>x</script>",
    b"(DL1ABC) DB0EVL> R 4713",
    b"From: EVIL @ DB0EVL <textarea><style>",
    b"Subj: all high bytes: " + ALL_HIGH_BYTES,
    b"",
    b"www.ok.example/<svg/onload=document.title='pwned'>",
    b"http://high.example/" + ALL_HIGH_BYTES,
    b"73",
]
HOSTILE_CAPTURE = b"\r\n".join(HOSTILE_LINES) + b"\r\n"

# Lines the hostile capture must give in links2.txt; without them the page
# checks would pass without having met the hostile text at all.
HOSTILE_LIST_LINES = [
    b"",
    b"Subj: <script>document.title='pwned'</script> \"quoted\" &amp; & <b>bold",
    b"Home: www.evil.org/<b>",
    b"Home: https://x.org/\"><script>document.title='pwned'</script>",
    b"Home: http://x.org/</a><a/href=javascript:document.title='pwned'>click",
    b"PR-Mail: EVIL@DB0EVL.BAY.DEU.EU",
    b"From: <img src=x onerror=\"document.title='pwned'\"> @ <!-- DB0EVL",
    b"Subj: </MENU></HTML><plaintext> &lt;tag&gt; &#60; 'single' \x81ber Gr\x94\xe1e",
    b"Home: hTtP://mixed.example/a?b=1&c=2&amp;d",
    b"Home: HTTPS://UPPER.EXAMPLE/PATH",
    b"Home: www.x.org/'onmouseover='document.title=1'\"onclick=\"document.title=2\"",
    b"Home: www.m\x81nchen.example/stra\xe1e",
    b"E-Mail: evil@example.org",
    b"PR-Mail: x-y_z@db0evl.bay.deu.eu",
    b"From: EVIL @ DB0EVL <textarea><style>",
    b"Subj: all high bytes: " + ALL_HIGH_BYTES,
    b"Home: www.ok.example/<svg/onload=document.title='pwned'>",
    b"Home: http://high.example/" + ALL_HIGH_BYTES,
]

# Faults the checks must catch, each made in a copy of the example's page:
# (name, bytes found in the page, bytes put in their place, fragments that
# must all appear among the problems reported).
BROKEN_PAGES = [
    ("a subject with an unescaped script",
     b"Subj: Re: SDR-Links<BR>",
     b"Subj: Re: SDR-Links<script>document.title='pwned'</script><BR>",
     ("<script>", "title is 'pwned'")),
    ("a www. link without http://",
     b'HREF="http://www.example.org/net"',
     b'HREF="www.example.org/net"',
     ("href 'www.example.org/net'",)),
    ("a PR-Mail address as a link",
     b"PR-Mail: DL3QRS@DB0QRS.NRW.DEU.EU<BR>",
     b'PR-Mail: <A HREF="mailto:DL3QRS@DB0QRS.NRW.DEU.EU">'
     b"DL3QRS@DB0QRS.NRW.DEU.EU</A><BR>",
     ("PR-Mail address shown as a link",)),
    ("a high byte referenced by its byte value",
     b"f&#252;r die Runde",
     b"f&#129;r die Runde",
     ("shows 'Subj: SDR-Links f\\x81r die Runde'",)),
    ("two groups in one list item",
     b"<LI>From: DL3QRS",
     b"From: DL3QRS",
     ("3 list items for 4 groups",)),
]


class Failure(Exception):
    """A step that could not be carried out (tool or browser failed)."""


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


class DomReader(html.parser.HTMLParser):
    """Builds a tree of the serialised DOM; character references are decoded
    in text and in attribute values, as the DOM holds them."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.document = Element("#document", [])
        self.open = [self.document]
        self.other_nodes = []  # comments, declarations, processing instructions

    def handle_starttag(self, tag, attrs):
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


def link_target(link):
    """Where a Home entry must point: the link when it starts with http:// or
    https:// in any letter case (ASCII only), else the link after http://."""
    if re.match(r"https?://", link, re.IGNORECASE | re.ASCII):
        return link
    return "http://" + link


def read_groups(list_bytes, problems):
    """The groups of links2.txt, each as its lines decoded as code page 437."""
    lines = list_bytes.decode("cp437").split("\r\n")
    if lines[-1] == "":
        lines.pop()
    groups = []
    for number, line in enumerate(lines, 1):
        if line == GROUP_LINE:
            groups.append([])
        elif not groups:
            problems.append("links2.txt line %d comes before the first group" % number)
        else:
            groups[-1].append(line)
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
        if line and isinstance(line[0], str) and line[0].startswith("\n"):
            line[0] = line[0][1:]
    return [[part for part in line if part != ""] for line in lines]


def line_text(line):
    return "".join(p if isinstance(p, str) else p.text() for p in line)


def check_entry(line, expected, where, problems):
    elements = [p for p in line if isinstance(p, Element)]
    for kind, target in (("Home: ", link_target), ("E-Mail: ", "mailto:".__add__)):
        if not expected.startswith(kind):
            continue
        address = expected[len(kind):]
        want = [("href", target(address))]
        if len(line) != 2 or line[0] != kind or not isinstance(line[1], Element):
            problems.append("%s: not %r and one link but %r" % (where, kind, [
                p if isinstance(p, str) else "<%s>" % p.tag for p in line]))
            return
        anchor = line[1]
        if anchor.tag != "a" or anchor.attrs != want:
            shown = ", ".join("%s %r" % a for a in anchor.attrs)
            problems.append("%s: <%s %s>, not <a href %r>" % (where, anchor.tag, shown, want[0][1]))
        if any(isinstance(c, Element) for c in anchor.children):
            problems.append("%s: elements inside the link" % where)
        return
    if expected.startswith("PR-Mail: "):
        if elements:
            problems.append("%s: PR-Mail address shown as a link or other element: %s"
                            % (where, ["<%s>" % e.tag for e in elements]))
        return
    problems.append("%s: links2.txt has an entry of no known kind" % where)


def check_page(dom, list_bytes):
    """Every way in which the rendered page differs from links2.txt, as one
    sentence each; an empty list when the page is right."""
    problems = []
    groups = read_groups(list_bytes, problems)
    reader = DomReader()
    reader.feed(dom)
    reader.close()
    problems.extend("%s in the rendered page" % node for node in reader.other_nodes)

    everything = list(reader.document.descendants())
    foreign = sorted({e.tag for e in everything} - PAGE_ELEMENTS)
    if foreign:
        problems.append("elements that are not the page's own: %s"
                        % ", ".join("<%s>" % t for t in foreign))
    titles = [e.text() for e in everything if e.tag == "title"]
    if titles != [TITLE]:
        problems.append("title is %s, not %r: a script ran or the head changed"
                        % (", ".join(repr(t) for t in titles) or "missing", TITLE))

    root = only_child(reader.document, "html", "the document", problems)
    if root is None:
        return problems
    only_child(root, "head", "<html>", problems)
    body = only_child(root, "body", "<html>", problems)
    if body is None:
        return problems
    if body.attrs != BODY_ATTRIBUTES:
        problems.append("body attributes are %r, not %r" % (body.attrs, BODY_ATTRIBUTES))
    menu = only_child(body, "menu", "<body>", problems)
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
            shown = line_text(line)
            if shown != expected:
                problems.append("%s shows %r, links2.txt has %r" % (where, shown, expected))
            if index < 2:
                elements = [p.tag for p in line if isinstance(p, Element)]
                if elements:
                    problems.append("%s (%s) holds elements %s"
                                    % (where, "sender" if index == 0 else "subject", elements))
            else:
                check_entry(line, expected, where, problems)
    return problems


def run_linksift(tool, directory, capture):
    with open("/dev/zero", "rb") as keys:
        try:
            result = subprocess.run([tool, capture], cwd=directory, stdin=keys,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=TOOL_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("linksift did not finish within %d s" % TOOL_TIMEOUT_SECONDS)
    if result.returncode != 0:
        raise Failure("linksift ended with status %d: %s"
                      % (result.returncode, result.stderr.decode("cp437").strip()))
    return (directory / "links2.htm", (directory / "links2.txt").read_bytes())


def browser_command(browser, profile):
    command = [browser, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-quic", "--user-data-dir=" + profile]
    # Chromium refuses to start as root with its sandbox on.
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command


def dump_dom(browser, page):
    """The DOM Chromium builds for `page`, serialised as HTML."""
    profile = tempfile.mkdtemp(prefix="linksift-chromium-")
    try:
        command = browser_command(browser, profile) + ["--dump-dom", page.resolve().as_uri()]
        # Its own session, so that the browser and every helper process it
        # starts can be ended together on a timeout.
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
        if process.returncode != 0 or not out.strip():
            tail = err.decode("utf-8", "replace").strip().splitlines()[-5:]
            raise Failure("%s ended with status %d and %d bytes of DOM on %s:\n  %s"
                          % (browser, process.returncode, len(out), page, "\n  ".join(tail)))
        return out.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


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


def report(name, problems):
    if problems:
        print("FAIL %s:" % name)
        for problem in problems:
            print("  " + problem)
    else:
        print("ok   %s" % name)
    return not problems


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    tool = str(Path(argv[1]).resolve())
    source = Path(argv[2] if len(argv) == 3 else Path(__file__).resolve().parent.parent)
    try:
        browser = find_browser()
    except Failure as failure:
        print("FAIL %s" % failure)
        return 1
    if browser is None:
        print("SKIP no Chromium: neither chromium nor chromium-browser is on PATH and "
              "LINKSIFT_CHROMIUM is not set (Debian: apt-get install chromium)")
        return EXIT_SKIP
    print("browser: %s" % browser)

    passed = True
    work = Path(tempfile.mkdtemp(prefix="linksift-browser-"))
    try:
        example = work / "example"
        example.mkdir()
        shutil.copy(source / "examples" / "links.txt", example / "links.txt")
        if (source / "examples" / "data").is_dir():
            shutil.copytree(source / "examples" / "data", example / "data")
        page, example_list = run_linksift(tool, example, "links.txt")
        passed &= report("example page", check_page(dump_dom(browser, page), example_list))

        hostile = work / "hostile"
        hostile.mkdir()
        (hostile / "evil.txt").write_bytes(HOSTILE_CAPTURE)
        page, hostile_list = run_linksift(tool, hostile, "evil.txt")
        given = set(hostile_list.split(b"\r\n"))
        problems = ["the hostile capture no longer gives the line %r in links2.txt" % line
                    for line in HOSTILE_LIST_LINES if line not in given]
        problems += check_page(dump_dom(browser, page), hostile_list)
        passed &= report("hostile page", problems)

        example_page = (example / "links2.htm").read_bytes()
        for number, (name, found, replacement, fragments) in enumerate(BROKEN_PAGES, 1):
            case = "self-test: %s is caught" % name
            if example_page.count(found) != 1:
                passed &= report(case, ["the example page no longer holds %r once" % found])
                continue
            broken = example / ("broken%d.htm" % number)
            broken.write_bytes(example_page.replace(found, replacement))
            caught = check_page(dump_dom(browser, broken), example_list)
            missed = [f for f in fragments if not any(f in p for p in caught)]
            if missed:
                passed &= report(case, ["no problem mentions %r; reported: %r" % (f, caught)
                                        for f in missed])
            else:
                report(case, [])
                for fragment in fragments:
                    print("       caught: %s" % next(p for p in caught if fragment in p))
    except Failure as failure:
        passed = report("run", [str(failure)])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

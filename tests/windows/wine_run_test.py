#!/usr/bin/env python3
"""Usage: wine_run_test.py WINE64 PREFIX LINKSIFT_EXE SOURCE_DIR OBJDUMP [REFERENCE [GENERATOR]]

The Windows program, run under Wine in the Wine prefix PREFIX (made when
missing): on the example, whose outputs must equal the golden files byte for
byte; on generated captures, whose outputs, screen log and status must equal
those of REFERENCE (a linksift built for this machine), on captures made by
GENERATOR (the benchmarks' gen_capture) as well when it is given; on the
failures a user can cause, each of which must end with one line on standard
error and status 1, the same line as REFERENCE gives, and leave the files as
they were. The program must need no DLL beyond the system's own.

Run as root, every program here runs without the right to override file
permissions, so that a read-only file is one for it too.
Exit status: 0 passed, 1 failed.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

RUN_TIMEOUT_SECONDS = 120
OUTPUTS = ("links2.txt", "links2.htm", "links.tmp")
# DLLs that every Windows has; anything else would have to ship beside the
# program.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "bcrypt.dll", "advapi32.dll", "user32.dll",
               "ucrtbase.dll"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def without_rights_prefix():
    """The command prefix that drops root's right to override permissions."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search,-fowner"]


class Program:
    def __init__(self, command, env=None, crlf_errors=False):
        self.command = command
        self.env = env
        self.crlf_errors = crlf_errors

    def run(self, folder, args=(), keys=None, screen_pipe=False):
        """Runs in `folder`; keys None means endless zero bytes."""
        # Standard output and error go to files: Wine ends a program whose
        # standard error is a pipe seconds later than one whose is a file.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            if screen_pipe:
                with open("/dev/zero", "rb") as zero:
                    done = subprocess.run(self.command + list(args), cwd=folder, env=self.env,
                                          stdin=zero, stdout=subprocess.PIPE, stderr=err,
                                          timeout=RUN_TIMEOUT_SECONDS)
                status = done.returncode
                out.write(done.stdout)
            elif keys is None:
                with open("/dev/zero", "rb") as zero:
                    status = subprocess.run(self.command + list(args), cwd=folder, env=self.env,
                                            stdin=zero, stdout=out, stderr=err,
                                            timeout=RUN_TIMEOUT_SECONDS).returncode
            else:
                status = subprocess.run(self.command + list(args), cwd=folder, env=self.env,
                                        input=keys, stdout=out, stderr=err,
                                        timeout=RUN_TIMEOUT_SECONDS).returncode
            out.seek(0)
            err.seek(0)
            screen = out.read()
            errors = err.read()
        if self.crlf_errors:
            errors = errors.replace(b"\r\n", b"\n")
        return status, screen, errors


def outputs_of(folder):
    return {name: (folder / name).read_bytes() if (folder / name).is_file() else None
            for name in OUTPUTS}


def run_in_copy(program, files, args=(), keys=None, prepare=None, screen_pipe=False):
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        for file_name, content in files.items():
            (folder / file_name).parent.mkdir(parents=True, exist_ok=True)
            (folder / file_name).write_bytes(content)
        if prepare:
            prepare(folder)
        status, out, err = program.run(folder, args, keys, screen_pipe)
        result = {"status": status, "screen": out, "err": err}
        result.update(outputs_of(folder))
        result["files"] = {file_name: (folder / file_name).read_bytes()
                           for file_name in files if (folder / file_name).is_file()}
        for path in folder.rglob("*"):
            os.chmod(path, 0o755 if path.is_dir() else 0o644)
        return result


def differences(a, b):
    return [key for key in ("status", "screen", "err") + OUTPUTS if a[key] != b[key]]


# ---------------------------------------------------------------------------
# Generated captures: message lists, headers and bodies with links and
# addresses among bytes of every kind, CR LF or LF line ends, NULs and a
# Ctrl-Z here and there.

WORDS = ["Hallo", "links", "fuer", "die", "Runde", "\x81ber", "Gr\x94\xe1e", "net", "73",
         "Packet", "Mailbox", "siehe", "(www.example.org)", "<a@b.de>", "x", "--", "\xb0\xb1",
         "\t", "mailto:", "http://", "HTTP://WWW.", "@", ".", "ftp.example.net", "\x7f"]
LINKS = ["http://www.example.org/sdr/index.html", "https://docs.example.net/a?b=c&d=e",
         "www.example.com/shop", "WWW.UPPER.ORG", "ftp://ftp.example.org/pub/",
         "http://www.example.org/\x84\x94", "www.x.de.", "http://a.b/<tag>\"q\""]
MAILS = ["dl2xyz@example.org", "DL2XYZ@DB0XYZ.BAY.DEU.EU", "ov-musterstadt@example.net",
         "a.b-c_d@sub.example.co.uk", "G4XYZ@GB7ABC.#23.GBR.EU", "x@y", "@nobody.org",
         "first.last@example.org,"]
HEADERS = ["To  : INTERNET @ DL", "Subj: {w} {w}", "From: {m}", "Sent: 201226/1830z @:DB0XYZ",
           "BID : 4711_DB0XYZ", "Path: !DB0XYZ!DB0ABC!", "Subject: {w}", "de {m}",
           "(DL1ABC) DB0XYZ> R INTERNET {n}", "  {n} > INTERNET  DL2XYZ   20.12.26  24 Lines"]


def generated_capture(seed):
    rng = random.Random(seed)
    unix = seed % 4 == 3
    end = "\n" if unix else "\r\n"
    lines = []
    for _ in range(rng.randint(50, 400)):
        kind = rng.random()
        if kind < 0.15:
            line = rng.choice(HEADERS).format(w=rng.choice(WORDS), m=rng.choice(MAILS),
                                              n=rng.randint(1, 99999))
        elif kind < 0.2:
            line = ""
        elif kind < 0.22:
            line = "x" * rng.randint(100, 3000) + " " + rng.choice(LINKS)
        else:
            parts = []
            for _ in range(rng.randint(1, 12)):
                pick = rng.random()
                parts.append(rng.choice(LINKS) if pick < 0.15 else
                             rng.choice(MAILS) if pick < 0.3 else rng.choice(WORDS))
            line = " ".join(parts)
        if rng.random() < 0.02 and not unix:
            line += "\n" if rng.random() < 0.5 else "\0"
        lines.append(line)
    data = end.join(lines) + end
    if rng.random() < 0.3:
        data += "\x1a" + "after the end " + rng.choice(LINKS)
    return data.encode("latin-1")


# ---------------------------------------------------------------------------

def main(argv):
    if len(argv) < 6:
        print(__doc__)
        return 1
    wine64, prefix, exe, source, objdump = argv[1:6]
    reference = argv[6] if len(argv) > 6 and argv[6] else None
    generator = argv[7] if len(argv) > 7 and argv[7] else None
    source = Path(source)

    rights = without_rights_prefix()
    if rights is None:
        print("setpriv is missing: as root, a read-only file cannot be shown to the program")
        return 1
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    # The prefix is made with the full rights; a server of it that still
    # runs would open files with them, so it is ended, and the programs of
    # this test start one of their own.
    if not (Path(prefix) / "system.reg").exists():
        subprocess.run([wine64, "wineboot", "-i"], env=env, capture_output=True,
                       timeout=RUN_TIMEOUT_SECONDS)
    wineserver = Path(wine64).with_name("wineserver")
    if not wineserver.exists():
        wineserver = Path(shutil.which("wineserver") or "wineserver")
    subprocess.run([str(wineserver), "-k"], env=env, capture_output=True)
    windows = Program(rights + [wine64, exe], env=env, crlf_errors=True)
    native = Program(rights + [reference]) if reference else None

    # The program needs no DLL of its own.
    listing = subprocess.run([objdump, "-p", exe], capture_output=True, text=True).stdout
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", listing)}
    check(dlls and dlls <= SYSTEM_DLLS, "DLLs beyond the system's: %s" % sorted(dlls - SYSTEM_DLLS))

    # The example, against the golden files, under several ways to name it.
    example = (source / "examples/links.txt").read_bytes()
    golden = {name: (source / "tests/data/example" / name).read_bytes() for name in OUTPUTS}
    golden_screen = (source / "tests/data/example/screen.log").read_bytes()
    result = run_in_copy(windows, {"links.txt": example}, screen_pipe=True)
    check(result["screen"] == golden_screen, "example: the screen log through a pipe")
    for files, args in [({"links.txt": example}, []),
                        ({"Links.TXT": example}, ["LINKS.txt"]),
                        ({"my capture.txt": example}, ["my", "capture.txt"]),
                        ({"my capture.txt": example}, ["  my capture.txt"]),
                        ({"sub/links.txt": example}, ["sub\\links.txt"])]:
        result = run_in_copy(windows, files, args)
        what = "example as %r" % (args,)
        check(result["status"] == 0 and result["err"] == b"", what + ": status/stderr %r %r"
              % (result["status"], result["err"]))
        check(result["screen"] == golden_screen, what + ": screen log")
        for name in OUTPUTS:
            check(result[name] == golden[name], what + ": " + name)
        check(result["files"] == files, what + ": the capture changed")

    # --batch reads no keys: from NUL as from a pipe that nobody writes and
    # nobody closes, the whole example is read.
    for what, stdin in [("--batch < NUL", "null"), ("--batch, a pipe left open", "pipe")]:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            (folder / "links.txt").write_bytes(example)
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                    open("/dev/null", "rb") as null:
                process = subprocess.Popen(windows.command + ["--batch"], cwd=folder,
                                           env=windows.env,
                                           stdin=null if stdin == "null" else subprocess.PIPE,
                                           stdout=out, stderr=err)
                try:
                    if process.stdin:
                        process.stdin.write(b"\x1b")
                        process.stdin.flush()
                    status = process.wait(timeout=RUN_TIMEOUT_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    status = process.wait()
                finally:
                    if process.stdin:
                        process.stdin.close()
                out.seek(0)
                err.seek(0)
                screen, errors = out.read(), err.read()
            check(status == 0 and errors == b"", what + ": status/stderr %r %r" % (status, errors))
            check(screen == golden_screen, what + ": screen log")
            for name in OUTPUTS:
                check((folder / name).read_bytes() == golden[name], what + ": " + name)

    # The help, also by /? alone, speaks of Windows; a command line the
    # program cannot take is one line and status 2, with nothing on standard
    # output and no file touched.
    earlier = {name: b"from an earlier run\r\n" for name in OUTPUTS}
    for what, args, status, out_start, err in [
            ("/?", ["/?"], 0, b"usage: linksift [CAPTURE-FILE]\r\n", b""),
            ("--help", ["--help"], 0, b"usage: linksift [CAPTURE-FILE]\r\n", b""),
            ("an unknown option", ["-x", "links.txt"], 2, b"",
             b'linksift: -x: unknown option; a capture whose name begins with "-" is written '
             b"after -- or as ./-x (see linksift --help)\n"),
            ("a missing encoding", ["--encoding"], 2, b"",
             b"linksift: --encoding: a character set must follow: cp437, cp850, cp1252, "
             b"latin1, utf-8 (see linksift --help)\n")]:
        for files in ({"links.txt": example}, dict(earlier, **{"links.txt": example})):
            result = run_in_copy(windows, files, args)
            named = "%s%s" % (what, ", earlier outputs present" if len(files) > 1 else "")
            check(result["status"] == status, named + ": status %r" % result["status"])
            check(result["screen"].startswith(out_start) and (out_start or not result["screen"]),
                  named + ": standard output %r" % result["screen"][:80])
            check(result["err"] == err, named + ": standard error %r" % result["err"])
            check(all(result[name] == files.get(name) for name in OUTPUTS),
                  named + ": an output was created or changed")
            if status == 0:
                help_text = result["screen"]
                check(all(b < 0x80 for b in help_text), named + ": the help is not plain ASCII")
                check(b"< NUL" in help_text and b".bat" in help_text, named + ": no < NUL, .bat")
                check(not any(word in help_text for word in (b"yes |", b"/dev/", b"stty")),
                      named + ": the help speaks of another system")

    # Generated captures and keys from redirected standard input, against the
    # build of this machine.
    if native:
        cases = [("generated %d" % seed, {"links.txt": generated_capture(seed)}, [], None)
                 for seed in range(1, 9)]
        # Only new items, over registers of earlier runs.
        golden_register = golden["links.tmp"]
        cases += [("--new over the example's register",
                   {"links.txt": example, "links.tmp": golden_register}, ["--new"], None),
                  ("--new over part of it without a final line end",
                   {"links.txt": example, "links.tmp": golden_register[:len(golden_register) // 2]},
                   ["-n"], None),
                  ("--new over a register of CR, LF and CR LF lines",
                   {"links.txt": example,
                    "links.tmp": golden_register.replace(b"\r\n", b"\n", 3).replace(b"\r\n", b"\r", 2)},
                   ["--new"], None)]
        cases += [("generated %d, every item" % seed, {"links.txt": generated_capture(seed)},
                   ["--all"], None) for seed in range(1, 5)]
        cases += [("example, every item", {"links.txt": example}, ["--all"], None)]
        cases += [("keys y ESC from a pipe", {"links.txt": example}, [], b"y\x1b"),
                  ("keys that run out", {"links.txt": example}, [], b"abc"),
                  ("no keys", {"links.txt": example}, [], b"")]
        if generator:
            for seed in (1, 2):
                with tempfile.TemporaryDirectory() as name:
                    capture = Path(name) / "capture.txt"
                    subprocess.run([generator, "--size", "1M", "--seed", str(seed), "--output",
                                    str(capture)], check=True, capture_output=True)
                    cases.append(("gen_capture seed %d" % seed,
                                  {"links.txt": capture.read_bytes()}, [], None))
        for what, files, args, keys in cases:
            mine = run_in_copy(windows, files, args, keys)
            theirs = run_in_copy(native, files, args, keys)
            differ = differences(mine, theirs)
            check(not differ, what + ": differs from this machine's build in %s" % differ)
    else:
        print("no reference build given: generated captures not compared")

    # Failures a user can cause: one line, status 1, nothing lost.
    def read_only_page(folder):
        (folder / "links2.htm").chmod(0o444)

    def folder_as_register(folder):
        (folder / "links.tmp").mkdir()

    old = b"from an earlier run\r\n"
    failure_cases = [
        ("missing capture", {}, ["nosuch.txt"], None),
        ("capture named as an output", {"links2.txt": example}, ["links2.txt"], None),
        ("capture named as an output in another case", {"links2.txt": example}, ["LINKS2.TXT"],
         None),
        ("read-only output", {"links.txt": example, "links2.htm": old}, [], read_only_page),
        ("a folder as an output", {"links.txt": example}, [], folder_as_register),
        ("--new over a register with a line too long",
         {"links.txt": example, "links.tmp": b"www.a.org\r\n" + b"x" * 40000, "links2.txt": old},
         ["--new"], None),
    ]
    for what, files, args, prepare in failure_cases:
        result = run_in_copy(windows, files, args, prepare=prepare)
        lines = result["err"].splitlines()
        check(result["status"] == 1, what + ": status %r" % result["status"])
        check(len(lines) == 1 and lines[0].startswith(b"linksift: "),
              what + ": standard error %r" % result["err"])
        check(all(result["files"].get(k) == v for k, v in files.items()),
              what + ": a file changed")
        if native:
            theirs = run_in_copy(native, files, args, prepare=prepare)
            check(result["err"] == theirs["err"],
                  what + ": %r, this machine's build says %r" % (result["err"], theirs["err"]))
            check(differences(result, theirs) == [],
                  what + ": differs from this machine's build in %s"
                  % differences(result, theirs))

    # Standard output into the capture, at its end or from its start, in the
    # capture's name or another letter case, or into an output: refused
    # before the first byte, and every file stays as it was.
    def refusal(it):
        return (b"linksift: standard output: refused: it is " + it +
                b"; write the screen log elsewhere\n")
    into_capture = refusal(b"the capture file")
    old_list = b"an earlier run\r\n"
    for what, args, files, screen_name, mode, expected in [
            ("standard output appended to the capture", [], {}, "links.txt", "ab",
             into_capture),
            ("standard output over the capture's start", ["LINKS.TXT"], {}, "links.txt", "r+b",
             into_capture),
            ("standard output appended to links2.txt", [], {"links2.txt": old_list},
             "links2.txt", "ab", refusal(b"links2.txt, an output of the run")),
            ("standard output over the start of LINKS2.HTM", [], {"LINKS2.HTM": old_list},
             "LINKS2.HTM", "r+b", refusal(b"links2.htm, an output of the run"))]:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            (folder / "links.txt").write_bytes(example)
            for file_name, content in files.items():
                (folder / file_name).write_bytes(content)
            with open(folder / screen_name, mode) as screen, open("/dev/zero", "rb") as zero, \
                    tempfile.TemporaryFile() as err:
                status = subprocess.run(windows.command + args, cwd=folder, env=windows.env,
                                        stdin=zero, stdout=screen, stderr=err,
                                        timeout=RUN_TIMEOUT_SECONDS).returncode
                err.seek(0)
                errors = err.read()
            if windows.crlf_errors:
                errors = errors.replace(b"\r\n", b"\n")
            check(status == 1, what + ": status %r" % status)
            check(errors == expected, what + ": standard error %r" % errors)
            check((folder / "links.txt").read_bytes() == example, what + ": the capture changed")
            check(all((folder / k).read_bytes() == v for k, v in files.items()),
                  what + ": an output changed")
            check(sorted(p.name for p in folder.iterdir()) == sorted(["links.txt", *files]),
                  what + ": an output was created")

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

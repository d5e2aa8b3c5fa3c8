#!/usr/bin/env python3
"""Checks the manual page against the built binary.

  tests/package/manpage_check.py --binary BUILD/wordtally [--page docs/wordtally.1]

  - `man --warnings -l` renders the page without a warning;
  - every option that `wordtally -h` lists has an entry in the page's
    OPTIONS list, and every option that `wordtally serve -h` lists one in
    its SERVE OPTIONS list, and neither list has an entry for an option the
    binary does not have;
  - each entry states the default that -h shows and the range its help text
    gives ("1 to 128"), and its tag shows a value for an option that takes
    one;
  - the SYNOPSIS names every option.

So an option added to the binary, removed from it, or given another default
or range fails here until the page says so. Prints what it checked and exits
1 on the first failed check.
"""
import argparse
import os
import re
import subprocess
import sys

# Bounds every command; only a hang reaches it.
DEADLINE_S = 60


def fail(msg):
    print(f"manpage_check: FAILED: {msg}", file=sys.stderr)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)


def options_of(binary, args):
    """{name: (type word or "", default or None, help)} from the binary's -h
    listing, which it writes on standard error with status 2."""
    r = subprocess.run([binary] + args + ["-h"], capture_output=True, text=True, timeout=DEADLINE_S)
    expect(r.returncode == 2 and r.stdout == "", f"{args} -h: status {r.returncode}, stdout {r.stdout!r}")
    lines = r.stderr.splitlines()
    expect(lines and lines[0].startswith("Usage of wordtally"), f"{args} -h wrote {r.stderr!r}")
    options = {}
    i = 1
    while i < len(lines):
        m = re.fullmatch(r"  -([a-z][a-z0-9-]*)(?: ([a-z]+))?", lines[i])
        expect(m and i + 1 < len(lines) and lines[i + 1].startswith("    \t"),
               f"{args} -h: unexpected line {lines[i]!r}")
        help_text = lines[i + 1][len("    \t"):]
        d = re.search(r" \(default (.*)\)$", help_text)
        default = d.group(1).strip('"') if d else None
        options[m.group(1)] = (m.group(2) or "", default, help_text)
        i += 2
    expect(options, f"{args} -h listed no option")
    return options


def render(page):
    """The page as man shows it, and what it wrote on standard error."""
    env = {k: v for k, v in os.environ.items() if k not in ("MANWIDTH", "COLUMNS", "MANPAGER", "PAGER")}
    env["LC_ALL"] = "C.UTF-8"
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                       env=env, timeout=DEADLINE_S)
    expect(r.returncode == 0, f"man exited with {r.returncode}: {r.stderr}")
    # Overstrikes (bold, underline) as a terminal would show them, removed.
    return re.sub(r".\x08", "", r.stdout), r.stderr


def sections(text):
    """{heading: [lines]} of the rendered page (headings start in column 0)."""
    out, current = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]*[A-Z]", line):
            current = line
            out[current] = []
        elif current:
            out[current].append(line)
    return out


def indent(line):
    return len(line) - len(line.lstrip(" "))


def entries(lines):
    """{option name: (tag line, body)} of the tagged lists in a section: a
    tag is a line that starts with "--" and is followed by lines indented
    further (a line of running text that happens to start with an option
    is followed by one at its own indentation); its body is what follows up
    to the next line at the tag's indentation or left of it (a short tag
    shares its line with the body's start)."""
    def next_text(i):
        return next((l for l in lines[i + 1:] if l.strip()), "")

    out = {}
    for i, line in enumerate(lines):
        if not line.lstrip().startswith("--") or indent(next_text(i)) <= indent(line):
            continue
        column = indent(line)
        j = i + 1
        while j < len(lines) and (not lines[j].strip() or indent(lines[j]) > column):
            j += 1
        m = re.match(r"--([a-z][a-z0-9-]*)", lines[i].strip())
        out[m.group(1)] = (lines[i].strip(), " ".join(l.strip() for l in lines[i:j]))
    return out


def check_face(face, options, listed, synopsis):
    for name, (type_word, default, help_text) in options.items():
        expect(name in listed, f"{face}: --{name} (from -h) has no entry in the page")
        tag, body = listed[name]
        body = re.sub(r"(\w)\u2010 ", r"\1", body)  # words hyphenated at a line end, joined again
        if type_word:
            expect(re.match(rf"--{re.escape(name)}(\s|=)\S", tag), f"{face}: the entry of --{name} shows no value")
        if default is not None:
            expect(re.search(rf"[Dd]efault {re.escape(default)}(?![\w:]|\.\w)", body),
                   f"{face}: the entry of --{name} does not give its default {default}: {body!r}")
        r = re.search(r"\((\d+ to \d+)\)", help_text)
        if r:
            expect(r.group(1) in body, f"{face}: the entry of --{name} does not give its range {r.group(1)}")
        expect(re.search(rf"--{re.escape(name)}(?![\w-])", synopsis), f"SYNOPSIS does not name --{name}")
    stale = sorted(set(listed) - set(options))
    expect(not stale, f"{face}: the page has entries for options the binary does not list: {stale}")
    print(f"{face}: {len(options)} options, each with its entry, default and range")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--page", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                       "docs", "wordtally.1"))
    args = parser.parse_args()
    text, warnings = render(args.page)
    expect(warnings == "", f"man --warnings: {warnings}")
    print("page: man --warnings renders it without a warning")
    page = sections(text)
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SERVE OPTIONS", "ENVIRONMENT", "FILES",
                    "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
        expect(heading in page, f"the page has no {heading} section")
    synopsis = " ".join(l.strip() for l in page["SYNOPSIS"])
    check_face("count mode", options_of(args.binary, []), entries(page["OPTIONS"]), synopsis)
    check_face("serve", options_of(args.binary, ["serve"]), entries(page["SERVE OPTIONS"]), synopsis)
    print("manpage_check: passed")


if __name__ == "__main__":
    main()

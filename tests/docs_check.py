#!/usr/bin/python3
"""Keeps the documentation readable and its links whole.

README.md must stay short enough to read in a few minutes (under 12,000
characters, no paragraph over 1,200), open with the two commands CI and a
new user run, and every relative link or picture in README.md and docs/ (its folders too)
must lead to a file that exists (and to a heading there, when it names
one): inline links, reference-style link definitions ("[name]: docs/x.md")
and HTML src="..." and href="..." attributes alike. Each docs/ page opens
with its title and a three-line summary.

Usage: docs_check.py SOURCE_DIR   (exit 1 with one line per fault)
"""
import os
import re
import sys

README_LIMIT = 12000
PARAGRAPH_LIMIT = 1200
OPENING_COMMANDS = ["bash scripts/demo.sh", "bash scripts/test.sh"]

LINK = re.compile(r"\]\(([^)\s]+)\)|\b(?:src|href)=\"([^\"]+)\"")
# A reference-style link definition: "[name]: target" or "[name]: <target>",
# optionally followed by a title, on a line of its own (up to three spaces in).
# A footnote ("[^1]: text") is not one.
REFERENCE = re.compile(r"^ {0,3}\[(?!\^)[^\]]+\]:[ \t]*(?:<([^>]*)>|(\S+))")
FENCE = re.compile(r"^```")


def blocks(text):
    """Paragraphs as a reader sees them: text between blank lines, a fenced
    code block (blank lines and all) counting as one."""
    out, current, in_code = [], [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            in_code = not in_code
        if not in_code and line.strip() == "" and current:
            out.append("\n".join(current))
            current = []
        elif line.strip() != "" or in_code:
            current.append(line)
    if current:
        out.append("\n".join(current))
    return out


def code_blocks(text):
    return re.findall(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M)


def heading_anchors(text):
    """The anchors a Markdown renderer gives the page's headings: lower case,
    punctuation but hyphens and underscores dropped, spaces made hyphens."""
    anchors = set()
    in_code = False
    for line in text.split("\n"):
        if FENCE.match(line):
            in_code = not in_code
        m = None if in_code else re.match(r"^#{1,6}\s+(.*?)\s*$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            anchors.add(slug)
    return anchors


def link_targets(text):
    """Every link target of a page outside fenced code (where a link is only
    text): inline links, HTML attributes and reference definitions."""
    targets = []
    in_code = False
    for line in text.split("\n"):
        if FENCE.match(line):
            in_code = not in_code
            continue
        if in_code:
            continue
        targets += [m.group(1) or m.group(2) for m in LINK.finditer(line)]
        m = REFERENCE.match(line)
        if m and (m.group(1) or m.group(2)):
            targets.append(m.group(1) or m.group(2))
    return targets


def link_faults(path, root):
    faults = []
    text = open(path, encoding="utf-8").read()
    for target in link_targets(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue  # a web address or mail link: not a file of the repository
        file_part, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        where = os.path.relpath(path, root)
        if not os.path.exists(dest):
            faults.append(f"{where}: link to {target}: no such file")
            continue
        if anchor and dest.endswith(".md"):
            if anchor not in heading_anchors(open(dest, encoding="utf-8").read()):
                faults.append(f"{where}: link to {target}: no such heading")
    return faults


def readme_faults(root):
    path = os.path.join(root, "README.md")
    text = open(path, encoding="utf-8").read()
    faults = []
    if len(text) >= README_LIMIT:
        faults.append(f"README.md: {len(text)} characters, the limit is under {README_LIMIT}")
    for block in blocks(text):
        if len(block) > PARAGRAPH_LIMIT:
            faults.append(f"README.md: a paragraph of {len(block)} characters (over {PARAGRAPH_LIMIT}): "
                          f"{block[:60]!r}...")
    opening = [c.strip() for c in code_blocks(text)[:2]]
    if opening != OPENING_COMMANDS:
        faults.append(f"README.md: the first two code blocks are {opening}, not {OPENING_COMMANDS}")
    return faults


def page_faults(path, root):
    lines = open(path, encoding="utf-8").read().split("\n")
    where = os.path.relpath(path, root)
    summary = lines[1:6]
    if not (lines[0].startswith("# ") and len(summary) == 5 and summary[0] == "" and summary[4] == ""
            and all(s.strip() for s in summary[1:4])):
        return [f"{where}: does not open with a title, a blank line and a three-line summary"]
    return []


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = sys.argv[1]
    docs = os.path.join(root, "docs")
    # Pages for the program's developers live in folders under docs/: their
    # links and openings must hold as the user's pages' do.
    pages = sorted(os.path.join(d, f) for d, _, files in os.walk(docs) for f in files if f.endswith(".md"))
    faults = readme_faults(root)
    if not pages:
        faults.append("docs/: no pages")
    for page in [os.path.join(root, "README.md")] + pages:
        faults += link_faults(page, root)
    for page in pages:
        faults += page_faults(page, root)
    for f in faults:
        print(f)
    if not faults:
        print(f"README.md and {len(pages)} docs pages: sizes, opening commands and links hold")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

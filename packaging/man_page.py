#!/usr/bin/env python3
"""Writes the man page tovalo(1) from docs/cli.md.

    python3 packaging/man_page.py docs/cli.md VERSION tovalo.1.gz

The page is the command-line document in roff: its first code block is the
SYNOPSIS, the rest the DESCRIPTION (## headings as sections, ### as
subsections), tables as tagged paragraphs (the first cell as the tag, the
others as "heading: value" lines), code blocks as unfilled examples. Links
keep their text; the documents they point to are named under SEE ALSO. An
OUTPUT ending in .gz is compressed as Debian wants it: level 9, no name and
no time stamp in the header, so the same input gives the same bytes.
"""
import gzip
import re
import sys

DOC_DIR = "/usr/share/doc/tovalo"


def escape(text):
    """Text for roff: backslashes, dashes and a leading dot or quote."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def inline(text):
    """Markdown inline marks to roff fonts; links keep their text."""
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    out = []
    # Code spans first, so that their content stays as written.
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2 == 1:
            out.append("\\fB" + escape(part) + "\\fR")
            continue
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*([^*]+)\*(?![\w*])", r"\\fI\1\\fR", part)
        out.append(part)
    line = "".join(out)
    return "\\&" + line if line.startswith((".", "'")) else line


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def convert(markdown, version):
    lines = markdown.split("\n")
    out = [
        '.TH TOVALO 1 "" "Tovalo %s" "User Commands"' % escape(version),
        ".SH NAME",
        "tovalo \\- scheduled pipelines from HTTP APIs to Sendaro queues",
    ]
    synopsis_done = False
    paragraph = []
    i = 0

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(inline(p) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            block = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                block.append(lines[i])
                i += 1
            i += 1
            first = not synopsis_done
            if first:
                out.append(".SH SYNOPSIS")
                synopsis_done = True
            out.extend([".PP", ".nf", ".RS 4"])
            out.extend(escape(b) if b else "" for b in block)
            out.extend([".RE", ".fi"])
            if first:
                out.append(".SH DESCRIPTION")
            continue
        if line.startswith("# "):
            i += 1
            continue
        if line.startswith("## "):
            flush()
            out.append(".SH " + escape(line[3:].strip().replace("`", "").upper()))
        elif line.startswith("### "):
            flush()
            out.append(".SS " + inline(line[4:].strip()))
        elif line.startswith("|"):
            flush()
            header = cells(line)
            i += 2  # the header and its rule
            while i < len(lines) and lines[i].startswith("|"):
                row = cells(lines[i])
                out.append(".TP")
                out.append(inline(row[0]))
                for name, value in zip(header[1:], row[1:]):
                    out.append(inline("%s: %s" % (name, value)))
                    out.append(".br")
                if out[-1] == ".br":
                    out.pop()
                i += 1
            continue
        elif re.match(r"^\s*- ", line):
            flush()
            item = [line.strip()[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append(".IP \\(bu 2")
            out.extend(inline(p) for p in item)
            continue
        elif not line.strip():
            flush()
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    docs = sorted(set(re.findall(r"\]\(([a-z-]+\.md)", markdown)))
    out.append(".SH SEE ALSO")
    out.append(".PP")
    out.append(escape("The documents in %s: README.md, %s." % (DOC_DIR, ", ".join(docs))))
    return "\n".join(out) + "\n"


def write(path, data):
    if path.endswith(".gz"):
        with open(path, "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
                f.write(data)
    else:
        with open(path, "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--gzip":
        # Only compresses: packaging/man_page.py --gzip IN OUT.gz
        with open(sys.argv[2], "rb") as f:
            write(sys.argv[3], f.read())
        return
    if len(sys.argv) != 4:
        sys.exit("usage: man_page.py CLI_MD VERSION OUTPUT | man_page.py --gzip IN OUT.gz")
    with open(sys.argv[1], encoding="utf-8") as f:
        write(sys.argv[3], convert(f.read(), sys.argv[2]).encode("utf-8"))


if __name__ == "__main__":
    main()

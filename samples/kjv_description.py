#!/usr/bin/env python3
"""Turns the King James Version as Debian's bible-kjv prints it
(`bible -f -l0 "Gen1:1-Rev22:21"`, one verse a line: "Ge1:1 In the
beginning...") into a description for tools/mkinfobase: books and chapters
as levels with their headings, one record per verse with the verse number
in the field Verse.

usage: kjv_description.py VERSES|--bible PROGRAM OUTPUT
  VERSES is the printed text; with --bible the program is run for it.
"""
import os
import re
import subprocess
import sys

# The books in the order the text gives them, with their full names.
BOOKS = [
    "Genesis", "Exodus", "Leviticus", "Numbers", "Deuteronomy", "Joshua", "Judges", "Ruth",
    "1 Samuel", "2 Samuel", "1 Kings", "2 Kings", "1 Chronicles", "2 Chronicles", "Ezra",
    "Nehemiah", "Esther", "Job", "Psalms", "Proverbs", "Ecclesiastes", "Song of Solomon",
    "Isaiah", "Jeremiah", "Lamentations", "Ezekiel", "Daniel", "Hosea", "Joel", "Amos",
    "Obadiah", "Jonah", "Micah", "Nahum", "Habakkuk", "Zephaniah", "Haggai", "Zechariah",
    "Malachi", "Matthew", "Mark", "Luke", "John", "Acts", "Romans", "1 Corinthians",
    "2 Corinthians", "Galatians", "Ephesians", "Philippians", "Colossians",
    "1 Thessalonians", "2 Thessalonians", "1 Timothy", "2 Timothy", "Titus", "Philemon",
    "Hebrews", "James", "1 Peter", "2 Peter", "1 John", "2 John", "3 John", "Jude",
    "Revelation",
]

VERSE = re.compile(r"^(\S+?)(\d+):(\d+) (.*)$")


def escape(text):
    """The text with the markup's own characters escaped."""
    return re.sub(r"([\\{}|])", r"\\\1", text)


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--bible":
        printed = subprocess.run([args[1], "-f", "-l0", "Gen1:1-Rev22:21"], check=True,
                                 capture_output=True, text=True).stdout
        source, output = printed.splitlines(True), args[2]
    elif len(args) == 2:
        source, output = open(args[0], encoding="utf-8"), args[1]
    else:
        sys.exit(__doc__)
    with open(output + ".new", "w", encoding="utf-8") as out:
        write(source, out)
    # Whole or not at all: a build stopped halfway leaves no description.

    os.replace(output + ".new", output)


def write(source, out):
    out.write("# The King James Version of the Bible, from Debian's bible-kjv.\n")
    out.write("compression 2\nlevel Book\nlevel Chapter\nfield Verse long\n")
    book_code, chapter, books = None, None, 0
    for number, line in enumerate(source, 1):
        line = line.rstrip("\n")
        if not line.strip():
            continue
        m = VERSE.match(line)
        if not m:
            sys.exit("line %d: not a verse: %r" % (number, line[:60]))
        code, chap, verse, text = m.groups()
        if code != book_code:
            if books == len(BOOKS):
                sys.exit("line %d: more books than the %d known" % (number, len(BOOKS)))
            book_code, chapter = code, None
            name = BOOKS[books]
            books += 1
            out.write("record Book\nheading %s\n" % escape(name))
        if chap != chapter:
            chapter = chap
            out.write("record Chapter\nheading %s %s\n" % (escape(name), chap))
        out.write("record\ntext {field Verse %s}%s\n" % (verse, escape(text)))
    if books != len(BOOKS):
        sys.exit("%d books found, %d expected" % (books, len(BOOKS)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Splits README.md into what tests/readme/run needs, in OUT_DIR:
  root.sh    every ```sh block that is run, in order (as root, or as the caller)
  user.sh    the blocks marked to run as an ordinary user too, in order
  skipped    one line per block (sh or c) marked not to be run: its reason
  snippet.c  the ```c block(s) not marked as not run
  counts     "BLOCKS USER_BLOCKS SKIPPED C_BLOCKS"
The marker, when there is one, is the last non-empty line before a block's opening fence."""
import re
import sys

NOT_RUN = re.compile(r"^<!-- not run by the README test: (.+?) -->$")
AS_USER = "<!-- run as an ordinary user -->"

readme, out = sys.argv[1], sys.argv[2]
lines = open(readme, encoding="utf-8").read().split("\n")
root, user, skipped, c = [], [], [], []
i, previous = 0, ""
while i < len(lines):
    line = lines[i]
    fence = re.match(r"^```(\w*)\s*$", line)
    if not fence:
        if line.strip():
            previous = line.strip()
        i += 1
        continue
    lang, body, i = fence.group(1), [], i + 1
    while i < len(lines) and lines[i] != "```":
        body.append(lines[i])
        i += 1
    if i == len(lines):
        sys.exit("README.md: a code block that starts at line %d never ends" % (i - len(body)))
    i += 1
    text = "\n".join(body) + "\n"
    if lang == "sh":
        why = NOT_RUN.match(previous)
        if why:
            skipped.append(why.group(1))
        else:
            root.append(text)
            if previous == AS_USER:
                user.append(text)
    elif lang == "c":
        why = NOT_RUN.match(previous)
        if why:
            skipped.append(why.group(1))
        else:
            c.append(text)
    previous = ""

header = "set -euo pipefail\n"
open(out + "/root.sh", "w").write(header + "".join(root))
open(out + "/user.sh", "w").write(header + "".join(user))
open(out + "/skipped", "w").write("".join(s + "\n" for s in skipped))
open(out + "/snippet.c", "w").write("".join(c))
open(out + "/counts", "w").write("%d %d %d %d\n" % (len(root), len(user), len(skipped), len(c)))

#!/usr/bin/env python3
"""The JSON judge of the skftool tests: reads skftool's --json output on standard input and
prints each document back as Python's own json module writes it (keys sorted, ASCII escapes),
one a line. Fails (exit 1) on anything that is not exactly one strict JSON document: invalid
UTF-8, duplicate keys, NaN or Infinity, trailing text. With --lines every line is a document."""
import json
import sys


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def no_constants(name):
    raise ValueError("not JSON: " + name)


def parse(text):
    return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constants)


def main():
    try:
        text = sys.stdin.buffer.read().decode("utf-8")
        docs = [parse(line) for line in text.splitlines()] if "--lines" in sys.argv else [parse(text)]
    except ValueError as e:
        print("invalid JSON: %s" % e, file=sys.stderr)
        return 1
    for doc in docs:
        print(json.dumps(doc, sort_keys=True, ensure_ascii=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())

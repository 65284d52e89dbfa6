#!/usr/bin/python3
"""The Objective-C++ adapters (every .mm file: ScreenCaptureKit, CoreImage
and ImageIO, dispatch, the run loop, SMAppService) only translate between the
platform's types and the portable code, which decides and has the tests.
None of them runs here, so this holds them to it by reading them: every
branch in a .mm file (if, else, switch, case, loops, ?:, && and ||) must be
one of those listed in adapter-decisions.txt beside this script, each with
the reason it is translation (a null check, an error passed on, a list
walked to find what the portable code chose). A new decision in an adapter
fails here: move it into the portable code and its table, or, if it really
is translation, list it.

usage: adapters_translate_only_test.py SOURCE_DIR"""
import collections
import os
import re
import sys

top = sys.argv[1]
allowance_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adapter-decisions.txt")
BRANCH = re.compile(r"\b(if|else|switch|case|for|while|do)\b|\?|&&|\|\|")


def code_lines(text):
    """The file's lines with comments, strings and character literals blanked."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'@?"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])+'", "''", text)
    return text.split("\n")


def decisions(path):
    with open(path, encoding="utf-8") as f:
        lines = code_lines(f.read())
    for line in lines:
        if BRANCH.search(line) and not line.lstrip().startswith("#"):
            yield " ".join(line.split())


allowed = collections.Counter()
with open(allowance_file, encoding="utf-8") as f:
    for number, raw in enumerate(f, 1):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        path, _, rest = line.partition(": ")
        code, sep, why = rest.rpartition("  # ")
        if not sep or not why.strip() or not code.strip():
            sys.exit(f"adapter-decisions.txt:{number}: not 'PATH: CODE  # WHY': {line}")
        allowed[(path, " ".join(code.split()))] += 1

found = collections.Counter()
for folder, dirs, files in os.walk(top):
    dirs[:] = [d for d in dirs if d not in (".git", "build") and not d.startswith("build-")]
    for name in files:
        if name.endswith(".mm"):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if rel.startswith("macos-standins" + os.sep):
                continue  # the stand-in SDK's own self-check is no adapter
            for code in decisions(path):
                found[(rel, code)] += 1

failures = []
for key, count in sorted(found.items()):
    extra = count - allowed.get(key, 0)
    if extra > 0:
        failures.append(f"{key[0]}: a decision that is not listed ({extra}x): {key[1]}")
for key, count in sorted(allowed.items()):
    if found.get(key, 0) < count:
        failures.append(f"{key[0]}: listed but no longer there (remove it from adapter-decisions.txt): {key[1]}")
for failure in failures:
    print(failure)
print(f"adapters: {sum(found.values())} decisions in the .mm files, "
      f"{'all listed' if not failures else str(len(failures)) + ' findings'}")
sys.exit(1 if failures else 0)

#!/usr/bin/python3
"""The scripts' command lines: --help (or -h) prints the usage on standard
output with status 0; a command line a script does not understand is one line
on standard error, naming the script, and status 2, before the script does
anything (so no case here installs, builds or starts a thing).

usage: command_line_test.py SOURCE_DIR"""
import os
import subprocess
import sys
import tempfile

top = sys.argv[1]
scratch = tempfile.mkdtemp(prefix="veyra-scripts-test-")
missing = os.path.join(scratch, "missing")

# (script below the source folder, arguments, exit status, what the one line
# on standard error starts with after "NAME: "; None for the usage)
CASES = [
    ("scripts/setup", ["--help"], 0, None),
    ("scripts/setup", ["now"], 2, 'takes no arguments, not "now"'),
    ("scripts/test", ["-h"], 0, None),
    ("scripts/test", ["--fast"], 2, 'takes no arguments, not "--fast"'),
    ("scripts/demo", ["--help"], 0, None),
    ("scripts/demo", ["build/default"], 2, 'takes no arguments, not "build/default"'),
    ("scripts/check-conventions", ["--help"], 0, None),
    ("scripts/check-conventions", ["--fix"], 2, "unknown option --fix"),
    ("scripts/check-conventions", ["Umbra"], 2, "takes no argument like 'Umbra'"),
    ("scripts/check-conventions", ["--quick", "--quick"], 2, "an option is given twice"),
    ("scripts/check-macos-products", ["--help"], 0, None),
    ("scripts/check-macos-products", [missing], 2, f"no build folder {missing}"),
    ("scripts/check-macos-products", ["--arch"], 2, "unknown option --arch"),
    ("scripts/check-macos-products", ["a", "b", "c"], 2, "wants at most a build folder"),
    ("scripts/check-macos-products", ["--signing-only"], 2, "--signing-only wants one build folder"),
    ("scripts/check-macos-products", ["--signing-only", missing], 2, f"no build folder {missing}"),
    ("scripts/demo.d/10-drivers", ["--help"], 0, None),
    ("scripts/demo.d/10-drivers", [], 2, "wants a build folder"),
    ("scripts/demo.d/10-drivers", [scratch, "--all"], 2, 'wants a build folder, and --inspect only, not "--all"'),
    ("scripts/demo.d/10-drivers", [missing], 2, f'no build folder "{missing}"'),
    ("scripts/demo.d/10-drivers", [scratch], 2, f'no hal-host in "{scratch}"'),
    ("scripts/demo.d/20-audio-helper", ["-h"], 0, None),
    ("scripts/demo.d/20-audio-helper", [], 2, "wants one build folder"),
    ("scripts/demo.d/20-audio-helper", [missing], 2, f'no build folder "{missing}"'),
    ("scripts/demo.d/30-screen", ["--help"], 0, None),
    ("scripts/demo.d/30-screen", [], 2, "wants one build folder"),
    ("scripts/demo.d/30-screen", [scratch, "x"], 2, "wants one build folder"),
    ("audio-helper/tools/make-sandbox", ["--help"], 0, None),
    ("audio-helper/tools/make-sandbox", [], 2, "wants a folder and the helper executable, 0 arguments given"),
    ("audio-helper/tools/make-sandbox", [scratch], 2, "wants a folder and the helper executable, 1 arguments"),
    ("audio-helper/tools/make-sandbox", [scratch + "/box", missing], 2, f'no helper executable at "{missing}"'),
]

failures = []
for script, args, status, line in CASES:
    name = os.path.basename(script)
    done = subprocess.run([os.path.join(top, script), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=60)
    out, err = done.stdout.decode(), done.stderr.decode()
    what = f"{script} {' '.join(args)}"
    if done.returncode != status:
        failures.append(f"{what}: exit status {done.returncode}, expected {status}; standard error {err!r}")
    elif line is None and (not out.startswith("usage: ") or err):
        failures.append(f"{what}: standard output {out!r} is not the usage, or standard error {err!r}")
    elif line is not None and (err.count("\n") != 1 or not err.startswith(f"{name}: {line}") or out):
        failures.append(f"{what}: standard error {err!r}, expected one line starting {name}: {line!r}; "
                        f"standard output {out!r}")
# Refusing must not have laid out anything.
if os.listdir(scratch):
    failures.append(f"a refused command line left {os.listdir(scratch)} in {scratch}")
os.rmdir(scratch)
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

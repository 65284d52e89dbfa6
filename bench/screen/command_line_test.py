#!/usr/bin/python3
"""bench-screen's command line: --help answers with the usage and 0; every
bad input is one line on standard error and status 2, before any display or
peer is started (so each case returns at once)."""
import subprocess
import sys

BENCH = sys.argv[1]

# (arguments, exit status, what standard error's one line holds)
CASES = [
    (["--help"], 0, None),
    (["-h"], 0, None),
    (["0", "1"], 2, "FRAMES must be at least 10, not 0"),
    (["10", "0"], 2, "ROUNDS must be at least 1, not 0"),
    (["abc"], 2, "FRAMES must be a whole number, not 'abc'"),
    (["600", "-1"], 2, "ROUNDS must be a whole number, not '-1'"),
    (["1e3"], 2, "FRAMES must be a whole number, not '1e3'"),
    (["600", "3", "9"], 2, "at most two arguments, FRAMES and ROUNDS, not 3"),
    (["--help", "3"], 2, "FRAMES must be a whole number, not '--help'"),
    (["--frames"], 2, "FRAMES must be a whole number, not '--frames'"),
]

failures = []
for args, status, line in CASES:
    done = subprocess.run([BENCH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    err = done.stderr.decode()
    what = f"bench-screen {' '.join(args)}"
    if done.returncode != status:
        failures.append(f"{what}: exit status {done.returncode}, expected {status}; standard error {err!r}")
    elif line is None and ("Usage: bench-screen" not in done.stdout.decode() or err):
        failures.append(f"{what}: no usage on standard output, or standard error {err!r}")
    elif line is not None and (err.count("\n") != 1 or not err.startswith(f"bench-screen: {line}")):
        failures.append(f"{what}: standard error {err!r}, expected one line starting 'bench-screen: {line}'")
    elif line is not None and done.stdout:
        failures.append(f"{what}: wrote {done.stdout!r} to standard output")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

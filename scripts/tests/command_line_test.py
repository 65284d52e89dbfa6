#!/usr/bin/python3
"""The command lines of the scripts and of the programs the build makes:
--help (or -h) prints the usage on standard output with status 0; a command
line one does not understand is one line on standard error, naming it, and
status 2, before it does anything (so no case here installs, builds or starts
a thing). hal-host, veyra-screen and veyra-audio-helper have tables of their
own beside their tests.

usage: command_line_test.py SOURCE_DIR BUILD_DIR"""
import os
import subprocess
import sys
import tempfile

top, build = sys.argv[1], os.path.abspath(sys.argv[2])
scratch = tempfile.mkdtemp(prefix="veyra-scripts-test-")
missing = os.path.join(scratch, "missing")

# (script below the source folder, or program below BUILD_DIR as "build/...",
# arguments, exit status, what the one line on standard error starts with
# after "NAME: "; None for the usage[, variables added to the environment])
CASES = [
    ("build/bench/io/bench-io", ["--help"], 0, None),
    ("build/bench/io/bench-io", ["0"], 2, "usage: bench-io"),
    ("build/bench/io/bench-io", ["1", "2", "3"], 2, "usage: bench-io"),
    ("build/bench/loopback/bench-loopback", ["--benchmark_colour"], 2,
     "error: unrecognized command-line flag: --benchmark_colour"),
    ("build/bench/screen/bench-screen-floor", ["--help"], 0, None),
    ("build/bench/screen/bench-screen-floor", [], 2, "wants a records file and a number of repeats"),
    ("build/bench/screen/bench-screen-floor", [missing, "0"], 2, 'REPEATS wants a whole number from 1, not "0"'),
    ("build/bench/screen/bench-screen-floor", [missing, "2x"], 2, 'REPEATS wants a whole number from 1, not "2x"'),
    ("build/screen/tests/paint-display", ["-h"], 0, None),
    ("build/screen/tests/paint-display", [], 2, "usage: paint-display"),
    ("build/screen/tests/paint-display", ["rect", "1"], 2, "usage: paint-display"),
    ("build/check/veyra-check", ["--help"], 0, None),
    ("build/check/veyra-check", ["--bogus"], 2, "unknown option --bogus"),
    ("build/check/veyra-check", ["--build", "both"], 2, "--build wants speaker or mic"),
    ("build/check/veyra-check", ["--loop-seconds", "0"], 2, "--loop-seconds wants a number of seconds"),
    ("scripts/check-signed-configuration", ["-h"], 0, None),
    ("scripts/check-signed-configuration", ["build"], 2, 'takes no arguments, not "build"'),
    ("build/audio-helper/drop-request", ["--help"], 0, None),
    ("build/audio-helper/drop-request", [scratch], 2, "wants the request folder, a name, a source folder and maybe an id"),
    ("scripts/mac-check", ["--help"], 0, None),
    ("scripts/mac-check", ["--bogus"], 2, "unknown option --bogus"),
    ("scripts/mac-check", ["--identity"], 2, "--identity needs a value"),
    ("scripts/mac-check", ["--report", ""], 2, "--report needs a value"),
    ("scripts/mac-check", ["--jitter-seconds", "abc"], 2, '--jitter-seconds wants a whole number of seconds, not "abc"'),
    ("scripts/mac-check", ["--team", "ABCDE12345"], 2, "--team goes with --identity"),
    ("scripts/mac-check", ["--identity", "-", "--team", "abc"], 2, "--team wants a 10-character team identifier"),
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
    ("scripts/run-fuzzer", ["--help"], 0, None),
    ("scripts/run-fuzzer", [os.path.join(scratch, "log")], 2, "wants a log file and the fuzzer to run"),
    ("scripts/run-fuzzer", [os.path.join(scratch, "log"), missing], 2, f"no fuzzer at {missing}"),
    ("scripts/run-fuzzer", [os.path.join(scratch, "log"), "/bin/true"], 2,
     "VEYRA_FUZZ_SECONDS wants a whole number of seconds, not 'abc'", {"VEYRA_FUZZ_SECONDS": "abc"}),
    ("scripts/run-fuzzer", [os.path.join(scratch, "log"), "/bin/true"], 2,
     "VEYRA_FUZZ_SECONDS wants a whole number of seconds, not '0'", {"VEYRA_FUZZ_SECONDS": "0"}),
    ("scripts/test", [], 2, 'VEYRA_FUZZ_SECONDS wants a whole number of seconds, not "60s"',
     {"VEYRA_FUZZ_SECONDS": "60s"}),
    ("scripts/check-realtime", ["--help"], 0, None),
    ("scripts/check-realtime", [missing], 2, f"no build folder {missing}"),
    ("scripts/check-realtime", ["--arch"], 2, "unknown option --arch"),
    ("scripts/check-realtime", ["a", "b", "c"], 2, "wants at most a build folder"),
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
    ("audio-helper/tools/make-sandbox", [scratch + "/box", "/bin/true"], 2, '"/bin/true" is not the sandbox build'),
]

failures = []
for script, args, status, line, *variables in CASES:
    name = os.path.basename(script)
    path = os.path.join(build, script[len("build/"):]) if script.startswith("build/") else os.path.join(top, script)
    if name == "bench-loopback":  # the benchmark library names the program as it was started
        name = path
    done = subprocess.run([path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=60, env={**os.environ, **(variables or [{}])[0]})
    out, err = done.stdout.decode(), done.stderr.decode()
    what = f"{' '.join(f'{k}={v}' for k, v in (variables or [{}])[0].items())} {script} {' '.join(args)}".strip()
    if done.returncode != status:
        failures.append(f"{what}: exit status {done.returncode}, expected {status}; standard error {err!r}")
    elif line is None and (not out.startswith("usage: ") or err):
        failures.append(f"{what}: standard output {out!r} is not the usage, or standard error {err!r}")
    elif line is not None and (err.count("\n") != 1 or not err.startswith(f"{name}: {line}") or out):
        failures.append(f"{what}: standard error {err!r}, expected one line starting {name}: {line!r}; "
                        f"standard output {out!r}")
# A variable that sets a test's length is refused when it is no number, never
# read as the default: the test fails at once, naming it.
for program, variables, expected in [
    ("Umbra/tests/umbra_stress_test", {"VEYRA_STRESS_SECONDS": "abc"},
     'VEYRA_STRESS_SECONDS wants a number of seconds above 0, not "abc"'),
    ("Umbra/tests/umbra_stress_test", {"VEYRA_STRESS_SECONDS": "-1"},
     'VEYRA_STRESS_SECONDS wants a number of seconds above 0, not "-1"'),
]:
    done = subprocess.run([os.path.join(build, program)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=60, env={**os.environ, **variables})
    out = done.stdout.decode(errors="replace")
    if done.returncode != 1 or expected not in out:
        failures.append(f"{variables} {program}: exit status {done.returncode}, expected 1 and {expected!r}; "
                        f"output {out[-2000:]!r}")

# Refusing must not have laid out anything.
if os.listdir(scratch):
    failures.append(f"a refused command line left {os.listdir(scratch)} in {scratch}")

# run-fuzzer keeps a failing fuzzer's status and its report, and leaves out
# only the lines that announce new inputs; a clean run is one line.
fake = os.path.join(scratch, "fuzzer")
with open(fake, "w") as f:
    f.write("#!/bin/sh\n"
            "echo '#2\tINITED cov: 10 ft: 20 corp: 3/100b exec/s: 0 rss: 30Mb'\n"
            "echo '#3\tNEW    cov: 11 ft: 21 corp: 4/101b lim: 4 exec/s: 0 rss: 30Mb'\n"
            "case \" $* \" in *' crash '*) echo '==1==ERROR: AddressSanitizer: heap-use-after-free'; exit 1;; esac\n"
            "echo \"arguments: $*\"\n"
            "echo '#9\tDONE   cov: 11 ft: 21 corp: 4/101b lim: 4 exec/s: 9 rss: 30Mb'\n"
            "echo 'stat::number_of_executed_units: 9'\n")
os.chmod(fake, 0o755)
log = os.path.join(scratch, "log")
for args, status, shown, hidden in [
    (["clean"], 0, ["fuzzer: 9 runs", "coverage 10 -> 11 edges", "findings: none"], ["NEW", "INITED", "arguments"]),
    (["crash"], 1, ["fuzzer failed with status 1", "heap-use-after-free", "INITED"], ["NEW"]),
]:
    done = subprocess.run([os.path.join(top, "scripts/run-fuzzer"), log, fake, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60, env={**os.environ, "VEYRA_FUZZ_SECONDS": "7"})
    out = done.stdout.decode()
    if done.returncode != status or any(s not in out for s in shown) or any(h in out for h in hidden):
        failures.append(f"run-fuzzer over a fuzzer run {args}: status {done.returncode}, output {out!r}")
    if "NEW" not in open(log).read():
        failures.append(f"run-fuzzer over a fuzzer run {args}: the log does not hold the whole output")
    # The length comes from the environment when the fuzzer runs.
    if args == ["clean"] and "arguments: -max_total_time=7 clean" not in open(log).read():
        failures.append(f"run-fuzzer did not run the fuzzer for VEYRA_FUZZ_SECONDS: {open(log).read()!r}")
for name in (fake, log):
    os.remove(name)

os.rmdir(scratch)
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

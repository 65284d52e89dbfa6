#!/usr/bin/env python3
"""Writes the text-based stubs (.tbd, version 4) of the stand-in SDK from its own headers.

Every function, extern variable and Objective-C class that a library's headers declare becomes
an export of that library, read from clang's AST dump of the headers, once per architecture
(an asm label such as x86_64's "_stat$INODE64" makes an export of that slice only). So a link
resolves exactly what the headers promise and fails on anything else. Names that compiled code
uses without any declaration come from runtime-symbols.txt; libc++'s exports from Debian's libc++.

usage: gen_tbd.py --sdk SDK --out DIR --clang CLANG --nm LLVM_NM [--cxx LIB]...
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

ARCHS = ("arm64", "x86_64")
TOP_DECL = re.compile(r"^[|`]-(FunctionDecl|VarDecl|ObjCInterfaceDecl) 0x[0-9a-f]+ .*?"
                      r"(?:col:\d+|line:\d+:\d+|\S+:\d+:\d+) (?:(?:used|referenced|implicit|invalid) )*(\w+)(?: |$)")
ASM_LABEL = re.compile(r'^[| ] [|`]-AsmLabelAttr 0x[0-9a-f]+ .*?"([^"]+)"')


def names(clang, sdk, arch, source):
    """Exported names that a source text declares at top level, for one architecture."""
    result = subprocess.run(
        [clang, "-target", arch + "-apple-macos13", "-isysroot", sdk, "-x", "objective-c", "-fobjc-arc",
         "-fsyntax-only", "-fno-color-diagnostics", "-Xclang", "-ast-dump", "-"],
        input=source, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("gen_tbd: the headers do not compile for %s:\n%s" % (arch, result.stderr))
    symbols, classes = set(), set()
    pending = None  # the last top-level function or variable, which a following asm label renames
    interface = None  # the last top-level class declaration; a definition has members (child lines)
    for line in result.stdout.splitlines():
        if interface:
            if line.startswith("| ") or line.startswith("  "):
                classes.add(interface)
            interface = None
        label = ASM_LABEL.match(line)
        if label and pending:
            symbols.discard(pending)
            symbols.add(label.group(1))
            pending = None
            continue
        m = TOP_DECL.match(line)
        if not m:
            if line[:2] in ("|-", "`-"):
                pending = None
            continue
        kind, name = m.groups()
        pending = None
        if kind == "FunctionDecl" and " static" not in line and " inline" not in line:
            pending = "_" + name
        elif kind == "VarDecl" and re.search(r"' extern( |$)", line):
            pending = "_" + name
        elif kind == "ObjCInterfaceDecl" and " implicit " not in line:
            interface = name
        if pending:
            symbols.add(pending)
    return symbols, classes


INCLUDE = re.compile(r"\s*#\s*(?:include|import)\s*[<\"]([^>\"]+)[>\"]")


def declared(clang, sdk, arch, headers, own):
    """What a library's headers declare beyond the headers of other libraries that they include.

    own(include) tells whether an include names a header of the library itself."""
    everything = "".join('#import "%s"\n' % h for h in headers)
    foreign = ""
    for h in headers:
        for line in open(h):
            m = INCLUDE.match(line)
            if m and not own(m.group(1)):
                foreign += "#import <%s>\n" % m.group(1)
    s_all, c_all = names(clang, sdk, arch, everything)
    s_dep, c_dep = names(clang, sdk, arch, foreign) if foreign else (set(), set())
    return s_all - s_dep, c_all - c_dep


def tbd_list(items):
    return "[ " + ", ".join("'%s'" % s if re.search(r"[^\w]", s) else s for s in sorted(items)) + " ]"


def write_tbd(path, install_name, per_arch_symbols, classes):
    """One stub; symbols that differ between the slices get an export section per slice."""
    common = set.intersection(*per_arch_symbols.values())
    targets = lambda archs: "[ " + ", ".join(a + "-macos" for a in archs) + " ]"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = ["--- !tapi-tbd", "tbd-version:     4", "targets:         " + targets(ARCHS),
            "install-name:    '%s'" % install_name, "current-version: 1", "compatibility-version: 1", "exports:"]
    text += ["  - targets:         " + targets(ARCHS)]
    if common:
        text += ["    symbols:         " + tbd_list(common)]
    if classes:
        text += ["    objc-classes:    " + tbd_list(classes)]
    for arch in ARCHS:
        only = per_arch_symbols[arch] - common
        if only:
            text += ["  - targets:         " + targets([arch]), "    symbols:         " + tbd_list(only)]
    text += ["..."]
    new = "\n".join(text) + "\n"
    if not os.path.exists(path) or open(path).read() != new:
        with open(path, "w") as f:
            f.write(new)


def runtime_symbols(path):
    table = {}
    for line in open(path):
        words = line.split("#", 1)[0].split()
        if words:
            table.setdefault(words[0], set()).update(words[1:])
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sdk", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--clang", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--cxx", action="append", default=[])
    args = parser.parse_args()
    sdk = os.path.abspath(args.sdk)
    here = os.path.dirname(os.path.abspath(__file__))
    runtime = runtime_symbols(os.path.join(here, "runtime-symbols.txt"))

    # library -> (install name, headers, which includes are its own, stub path)
    libraries = {}
    include = os.path.join(sdk, "usr/include")
    frameworks = os.path.join(sdk, "System/Library/Frameworks")
    framework_names = {fw[: -len(".framework")] for fw in os.listdir(frameworks)}
    libc, objc = [], []
    for folder, _, files in os.walk(include, followlinks=True):
        for f in files:
            if f.endswith(".h"):
                path = os.path.join(folder, f)
                (objc if os.path.relpath(path, include).startswith("objc/") else libc).append(path)
    in_framework = lambda inc: inc.split("/")[0] in framework_names
    libraries["System"] = ("/usr/lib/libSystem.B.dylib", sorted(libc),
                           lambda inc: not inc.startswith("objc/") and not in_framework(inc), "usr/lib/libSystem.tbd")
    libraries["objc"] = ("/usr/lib/libobjc.A.dylib", sorted(objc), lambda inc: inc.startswith("objc/"),
                         "usr/lib/libobjc.tbd")
    for name in sorted(framework_names):
        fw = name + ".framework"
        headers = os.path.join(frameworks, fw, "Headers")
        libraries[name] = ("/System/Library/Frameworks/%s/Versions/A/%s" % (fw, name),
                           [os.path.join(headers, h) for h in sorted(os.listdir(headers)) if h.endswith(".h")],
                           lambda inc, name=name: inc.startswith(name + "/"),
                           "System/Library/Frameworks/%s/%s.tbd" % (fw, name))

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        jobs = {(lib, arch): pool.submit(declared, args.clang, sdk, arch, headers, own)
                for lib, (_, headers, own, _) in libraries.items() for arch in ARCHS}
    for lib, (install_name, headers, own, rel) in libraries.items():
        per_arch = {arch: set(runtime.get(lib, ())) for arch in ARCHS}
        classes = set()
        for arch in ARCHS:
            s, c = jobs[(lib, arch)].result()
            per_arch[arch] |= s
            classes |= c
        if not any(per_arch.values()) and not classes:
            continue  # a framework of types and constants only (CoreAudio's plug-in interface)
        write_tbd(os.path.join(args.out, rel), install_name, per_arch, classes)

    # libc++ (with libc++abi, which it re-exports on macOS): the same std::__1 names as Debian's.
    cxx = set()
    for lib in args.cxx:
        cmd = [args.nm, "--defined-only", "--extern-only", "--format=just-symbols"]
        if ".so" in os.path.basename(lib):
            cmd.append("-D")
        out = subprocess.run(cmd + [lib], capture_output=True, text=True, check=True).stdout
        for s in out.split():
            if s.startswith("_Z") or s.startswith("__cxa_") or s in ("__dynamic_cast", "__gxx_personality_v0"):
                cxx.add("_" + s)
    if cxx:
        write_tbd(os.path.join(args.out, "usr/lib/libc++.tbd"), "/usr/lib/libc++.1.dylib",
                  {arch: cxx for arch in ARCHS}, set())


if __name__ == "__main__":
    main()

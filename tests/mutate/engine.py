#!/usr/bin/env python3
"""Runs the faults of a parsed list (run.sh parses it and calls this).

Where the time goes, and what this does about it:

- One build. The tree is built once, in the build folder, and never
  written to: each worker keeps a copy of the sources (<build>/trees/w<k>)
  and applies a fault there. A fault's objects are compiled again by the
  build's own commands (compile_commands.json), pointed at the copy
  (-ffile-prefix-map keeps the file names the objects carry, so a fault
  that changes no code gives the same object); a .cpp is one object, a
  header every object whose dependency file names it. The objects go into
  the worker's own thin archive of the library (and its own shared library
  where a program links that), and a test program is linked again by its
  own link command (link.txt) only just before it runs: the programs that
  do not run for the fault are never linked.

- Only the test cases that run the faulty line. Before the faults, every
  test program runs once unmutated, linked with the listed files compiled
  for coverage and with listener.cpp, which writes the lines each test case
  ran. A fault then runs only the cases that ran its line, program by
  program: those a list names for its file first, then the quickest. A
  fault on a line that is compiled but no case ran survives without a
  test ("no test runs the line"). Where the coverage cannot tell, whole
  programs run: for a source file's line without code of its own (a
  constant's declaration), those that ran some line of the file; for a
  header that a test's own objects include too, or whose line shows no code
  (a member's initial value), or a file not compiled for coverage (beyond a
  sample's first faults), those that link an object the fault changes.
  Lines run outside any case (a suite's set-up, a thread left running, the
  program's start) make their program run whole. A list that names its
  tests and is not made by rule (-r) runs just those, as named.

- The first failure ends a fault: cases run with --gtest_fail_fast, and
  no further program runs. It is a kill once the sound program passes the
  cases that failed; a case that fails there too (a test that fails now
  and then on a loaded machine) is left out from then on, and the fault's
  other cases run again.

- A limit measured per run: a program's cases took so long unmutated
  (in the baseline, itself run `jobs` programs at a time); three times that,
  plus 15 s for the program's start and set-up, is when a fault is "timed
  out". (Measured: of 131 runs that passed, estimated at 2 s or more, in a
  60-fault sample on four cores of a machine whose load stood at 26 to 52,
  the mean took 0.84 times its estimate and the slowest 2.3 times.)

Each worker's state (the file it mutated, its text and the fault's) is a
journal in its copy (<copy>/.mutate), restored after each fault and on
every way out; the tree itself is only read.
"""

import argparse
import fnmatch
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT_TIMES = 3
LIMIT_PLUS = 15


def log_to(path, text):
    with open(path, "a") as stream:
        stream.write(text)


def run(cmd, cwd=None, log=None, env=None, timeout=None):
    """Runs a command list; its exit status (124: the limit was reached)."""
    out = open(log, "a") if log else subprocess.DEVNULL
    try:
        if log:
            out.write("$ %s\n" % " ".join(shlex.quote(c) for c in cmd))
            out.flush()
        began = time.time()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        with CHILDREN_LOCK:
            CHILDREN.add(proc)
            if STOPPING.is_set():
                kill_group(proc)
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            proc.wait()
            code = 124
        finally:
            with CHILDREN_LOCK:
                CHILDREN.discard(proc)
        if log:
            out.write("# status %d, %.1f s\n" % (code, time.time() - began))
        if STOPPING.is_set():
            raise Stopped()
        return code
    finally:
        if log:
            out.close()


def capture(cmd, cwd=None):
    """Runs a command list; its standard output."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            universal_newlines=True, start_new_session=True)
    with CHILDREN_LOCK:
        CHILDREN.add(proc)
        if STOPPING.is_set():
            kill_group(proc)
    try:
        out = proc.communicate()[0]
    finally:
        with CHILDREN_LOCK:
            CHILDREN.discard(proc)
    if STOPPING.is_set():
        raise Stopped()
    return out


def pool_map(fn, items, jobs):
    """fn over items, `jobs` at a time, in order; a stop cancels what has
    not started."""
    def guarded(item):
        if STOPPING.is_set():
            raise Stopped()
        return fn(item)
    pool = ThreadPoolExecutor(max(1, jobs))
    try:
        return list(pool.map(guarded, items))
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


CHILDREN = set()
CHILDREN_LOCK = threading.Lock()
STOPPING = threading.Event()


class Stopped(Exception):
    """The run is being stopped (a signal): every worker restores and ends."""


def stop_all():
    STOPPING.set()
    with CHILDREN_LOCK:
        for proc in list(CHILDREN):
            kill_group(proc)


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass


# ---- The build ------------------------------------------------------------------

class Build:
    """What the build folder says: how each object is compiled and what it
    includes, how each target is linked, which programs ctest runs."""

    def __init__(self, src, build):
        self.src, self.build = src, build
        with open(os.path.join(build, "compile_commands.json")) as stream:
            entries = json.load(stream)
        self.compile = {}      # object (absolute) -> (directory, argument list, source)
        self.objects_of = {}   # source (absolute) -> [object]
        for e in entries:
            args = shlex.split(e["command"])
            out = e.get("output") or args[args.index("-o") + 1]
            obj = os.path.normpath(os.path.join(e["directory"], out))
            source = os.path.normpath(os.path.join(e["directory"], e["file"]))
            self.compile[obj] = (e["directory"], args, source)
            self.objects_of.setdefault(source, []).append(obj)
        self.targets = {}      # name -> Target
        for root, dirs, files in os.walk(build):
            dirs[:] = [d for d in dirs if d != "trees" and not d.startswith("mutate-")]
            if "link.txt" in files and root.endswith(".dir"):
                t = Target(root, os.path.dirname(os.path.dirname(root)))
                if t.output:
                    self.targets[t.output] = t
        self.archives = {t.output: t for t in self.targets.values() if t.archive}
        self.deps = None
        self.symbols = {}

    def dependents(self, path):
        """The objects whose dependency files name `path`."""
        if self.deps is None:
            self.deps = {}
            for obj in self.compile:
                d = obj + ".d"
                if not os.path.exists(d):
                    continue
                with open(d) as stream:
                    text = stream.read().replace("\\\n", " ")
                directory = self.compile[obj][0]
                names = set()
                for line in text.splitlines():
                    if ":" not in line:
                        continue
                    for name in line.split(":", 1)[1].split():
                        names.add(os.path.normpath(os.path.join(directory, name)))
                self.deps[obj] = names
        return sorted(o for o, names in self.deps.items() if path in names)

    def members(self, target):
        """Every object a program or shared library takes in, through its
        archives too."""
        out = set(target.objects)
        for a in target.archives_linked():
            if a in self.archives:
                out.update(self.archives[a].objects)
        for lib in target.shared_linked():
            if lib in self.targets:
                out.update(self.targets[lib].objects)
        return out

    def defined(self, obj):
        """The names an object defines (text and data)."""
        if obj not in self.symbols:
            out = subprocess.run(["nm", "--defined-only", obj], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, universal_newlines=True).stdout
            # Its own global names: a local one (a static function, an
            # anonymous namespace's) may have a namesake in another object.
            self.symbols[obj] = {l.split()[-1] for l in out.splitlines()
                                 if len(l.split()) == 3 and l.split()[1] in "TDBR"}
        return self.symbols[obj]

    def links_in(self, program, obj):
        """True when the program holds the object: it names it, links the
        shared library made of it, or took it from an archive (one of the
        names the object defines is in the program)."""
        if obj in program.objects:
            return True
        for lib in program.shared_linked():
            if lib in self.targets and obj in self.targets[lib].objects:
                return True
        names = self.defined(obj)
        if not names:
            return False
        key = ("program", program.output)
        if key not in self.symbols:
            out = subprocess.run(["nm", program.output], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, universal_newlines=True).stdout
            self.symbols[key] = {l.split()[-1] for l in out.splitlines() if l.split()}
        return bool(names & self.symbols[key])


class Target:
    """One link.txt: an archive (ar and ranlib) or a program or shared
    library (the compiler driver with -o)."""

    def __init__(self, folder, cwd):
        self.cwd = cwd
        with open(os.path.join(folder, "link.txt")) as stream:
            self.lines = [shlex.split(l) for l in stream.read().splitlines() if l.strip()]
        self.archive = False
        self.output = None
        self.objects = []
        self.link = None
        first = self.lines[0] if self.lines else []
        if len(first) > 2 and os.path.basename(first[0]).endswith("ar") and first[1] in ("qc", "cr", "rc"):
            self.archive = True
            self.output = self.path(first[2])
            self.objects = [self.path(a) for a in first[3:] if a.endswith(".o")]
        elif "-o" in first:
            self.link = first
            self.output = self.path(first[first.index("-o") + 1])
            self.objects = [self.path(a) for a in first if a.endswith(".o")]

    def path(self, name):
        return os.path.normpath(os.path.join(self.cwd, name))

    def archives_linked(self):
        return [self.path(a) for a in (self.link or []) if a.endswith(".a")]

    def shared_linked(self):
        out = []
        for a in self.link or []:
            if re.search(r"\.so(\.\d+)*$", a) and not a.startswith("/usr/"):
                p = os.path.realpath(self.path(a))
                out.append(p)
        return out

    def uses_gtest(self):
        return any("libgtest" in a for a in self.link or [])


def compile_command(build, obj, src_from, src_to, out, coverage=False):
    """The build's command for `obj`, reading the sources from `src_to`
    instead of `src_from` (the objects keep naming `src_from`), writing `out`."""
    directory, args, source = build.compile[obj]
    skip = 0
    cmd = []
    build_dir = build.build + os.sep
    for a in args:
        if skip:
            skip -= 1
            continue
        if a in ("-MD", "-MMD"):
            continue
        if a in ("-MT", "-MF"):
            skip = 1
            continue
        if a == "-o":
            skip = 1
            continue
        if coverage and re.match(r"^-O\d?$|^-Og$|^-Os$", a):
            continue
        cmd.append(a)
    moved = []
    for a in cmd:
        for flag in ("-I", "-isystem", "-iquote", ""):
            rest = a[len(flag):] if a.startswith(flag) else None
            if rest is None:
                continue
            if rest == src_from or (rest.startswith(src_from + os.sep) and not rest.startswith(build_dir)):
                if src_to != src_from:
                    a = flag + src_to + rest[len(src_from):]
                break
        moved.append(a)
    if src_to != src_from:
        moved.insert(1, "-ffile-prefix-map=%s=%s" % (src_to, src_from))
    if coverage:
        moved[1:1] = ["-O0", "--coverage", "-fprofile-update=atomic"]
    return moved + ["-o", out], directory


def stripped_sum(obj, scratch):
    """The object's bytes without its debug information and compiler note."""
    if subprocess.run(["objcopy", "--strip-debug", "--remove-section=.comment", obj, scratch],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return None
    with open(scratch, "rb") as stream:
        return stream.read()


class Linker:
    """Links programs with some objects replaced, into a folder of its own."""

    def __init__(self, build, folder, replaced, extra=(), log=None):
        self.build, self.folder, self.replaced, self.extra, self.log = build, folder, replaced, list(extra), log
        self.done = {}
        self.lock = threading.Lock()     # the archives and shared libraries
        self.locks = {}                  # one a program
        os.makedirs(folder, exist_ok=True)

    def archive(self, path):
        a = self.build.archives[path]
        if not any(o in self.replaced for o in a.objects):
            return path
        out = os.path.join(self.folder, "lib", os.path.basename(path))
        if out not in self.done:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            if os.path.exists(out):
                os.remove(out)
            members = [self.replaced.get(o, o) for o in a.objects]
            # A thin archive: it names the objects, nothing is copied.
            rc = run(["ar", "qcT", out] + members, log=self.log) or run(["ranlib", out], log=self.log)
            self.done[out] = rc == 0
        return out if self.done[out] else None

    def shared(self, path):
        t = self.build.targets[path]
        if not any(o in self.replaced for o in self.build.members(t)):
            return path
        out = os.path.join(self.folder, "lib", os.path.basename(path))
        if out not in self.done:
            self.done[out] = self.relink(t, out)
            if self.done[out]:
                soname = None
                for a in t.link:
                    if a.startswith("-Wl,-soname,"):
                        soname = a.split(",", 2)[2]
                for name in {soname, os.path.basename(path).split(".so")[0] + ".so"} - {None}:
                    link = os.path.join(self.folder, "lib", name)
                    if os.path.lexists(link):
                        os.remove(link)
                    os.symlink(os.path.basename(out), link)
        return out if self.done[out] else None

    def relink(self, target, out):
        cmd = []
        skip = False
        for a in target.link:
            if skip:
                cmd.append(out)
                skip = False
                continue
            if a == "-o":
                skip = True
                cmd.append(a)
                continue
            p = target.path(a)
            if a.endswith(".o"):
                cmd.append(self.replaced.get(p, p))
            elif a.endswith(".a") and p in self.build.archives:
                got = self.archive(p)
                if got is None:
                    return False
                cmd.append(got)
            else:
                cmd.append(a)
        cmd[1:1] = self.extra_for(target)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        return run(cmd, cwd=target.cwd, log=self.log) == 0

    def extra_for(self, target):
        return [e for e in self.extra if not (e.endswith(".o") and not target.uses_gtest())]

    def program(self, target):
        """The program linked with the replaced objects (the build's own when
        it takes in none of them), and the folders of the shared libraries it
        needs relinked; None when a link fails."""
        with self.lock:
            mine = self.locks.setdefault(target.output, threading.Lock())
        with mine:
            if target.output in self.done:
                return self.done[target.output]
            libs = []
            ok = True
            for lib in target.shared_linked():
                if lib in self.build.targets:
                    with self.lock:
                        got = self.shared(lib)
                    if got is None:
                        ok = False
                    elif got != lib:
                        libs.append(os.path.dirname(got))
            members = self.build.members(target)
            if not ok:
                result = None
            elif not self.extra and not any(o in self.replaced for o in members):
                result = (target.output, libs)
            else:
                out = os.path.join(self.folder, "bin", os.path.basename(target.output))
                with self.lock:
                    for a in target.archives_linked():
                        if a in self.build.archives and self.archive(a) is None:
                            ok = False
                result = (out, libs) if ok and self.relink(target, out) else None
            self.done[target.output] = result
            return result


# ---- Programs and their cases ----------------------------------------------------

class Program:
    """A test as ctest runs it: a program of the build, its arguments and
    environment."""

    def __init__(self, name, target, args, env, timeout):
        self.name, self.target, self.args, self.env, self.timeout = name, target, args, env, timeout
        self.cases = {}     # case -> seconds (passed unmutated)
        self.failed = set()
        self.overhead = 1.0
        self.whole = None   # seconds of the whole run, None when it failed to run


def programs_of(build):
    out = subprocess.run(["ctest", "--test-dir", build.build, "--show-only=json-v1"],
                         stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    programs = {}
    for t in json.loads(out).get("tests", []):
        cmd = t.get("command") or []
        if not cmd:
            continue
        exe = os.path.normpath(cmd[0])
        if exe not in build.targets or build.targets[exe].archive:
            continue
        env = {}
        timeout = 60
        for p in t.get("properties", []):
            if p["name"] == "ENVIRONMENT":
                for kv in p["value"]:
                    k, _, v = kv.partition("=")
                    env[k] = v
            elif p["name"] == "TIMEOUT":
                timeout = float(p["value"])
        programs[t["name"]] = Program(t["name"], build.targets[exe], cmd[1:], env, timeout)
    return programs


def gtest_match(name, pattern):
    """True when gtest's filter `pattern` selects the case `name`."""
    positive, _, negative = pattern.partition("-")
    def any_of(patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns.split(":") if p)
    return (any_of(positive) if positive else True) and not any_of(negative)


# ---- The engine ------------------------------------------------------------------

class Engine:
    def __init__(self, args):
        self.a = args
        self.src = os.path.realpath(args.src)
        self.build_dir = os.path.realpath(args.build)
        self.work, self.logs = args.work, args.logs
        self.count = len([f for f in os.listdir(self.work) if f.endswith(".at")])
        self.faults = {}
        for i in range(1, self.count + 1):
            at = self.read(i, "at").split()
            self.faults[i] = {
                "file": at[0], "line": int(at[1]),
                "tests": self.read(i, "tests").split(),
                "same": self.read(i, "same").strip(),
                "text": self.read(i, "text").strip(),
                "window": int(self.read(i, "window").strip() or args.window),
            }
        self.lock = threading.Condition()
        self.state = {}     # fault -> "run" or "skip"
        self.stopping = False
        self.print_lock = threading.Lock()

    def read(self, i, kind):
        p = os.path.join(self.work, "%d.%s" % (i, kind))
        if not os.path.exists(p):
            return ""
        with open(p) as stream:
            return stream.read()

    def say(self, text):
        with self.print_lock:
            print(text, flush=True)

    # -- the build, once --------------------------------------------------------
    def configure_and_build(self):
        config = ["-DCMAKE_BUILD_TYPE=Debug", "-DSCREENLINK_SANITIZE=ON"] if self.a.sanitize else \
                 ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        gen = [] if os.path.exists(os.path.join(self.build_dir, "CMakeCache.txt")) else ["-G", "Unix Makefiles"]
        log = os.path.join(self.logs, "build.log")
        if run(["cmake", "-S", self.src, "-B", self.build_dir] + gen + config +
               ["-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], log=log) != 0:
            sys.exit("mutate: configuring failed, see %s" % log)
        began = time.time()
        if run(["cmake", "--build", self.build_dir, "-j", str(self.a.jobs)], log=log) != 0:
            sys.exit("mutate: the tree does not build, see %s" % log)
        self.say("mutate: the tree built (%d s)" % (time.time() - began))
        self.b = Build(self.src, self.build_dir)
        self.programs = programs_of(self.b)

    # -- the baseline, once -----------------------------------------------------
    def wanted_programs(self):
        """Every test program when a fault picks its tests by coverage; else
        those the faults name."""
        if self.by_coverage_any:
            return sorted(self.programs)
        names = set()
        for f in self.faults.values():
            names.update(t.split(":")[0] for t in f["tests"])
        unknown = names - set(self.programs)
        for n in sorted(unknown):
            self.say("mutate: no test program %s in the build" % n)
        return sorted(names & set(self.programs))

    def baseline(self):
        """Runs the test programs once unmutated, the faults' library files
        compiled for coverage: the cases that pass, their times, and the
        lines each ran."""
        self.by_coverage_any = any(self.by_coverage(f) for f in self.faults.values())
        cov = os.path.join(self.build_dir, "mutate-baseline")
        shutil.rmtree(cov, ignore_errors=True)
        os.makedirs(cov)
        log = os.path.join(self.logs, "baseline.log")
        began = time.time()
        # The library files of the faults, compiled for coverage.
        self.covered_sources = {}
        replaced = {}
        if self.by_coverage_any:
            # A sample's faults are those first in the list: three times its
            # size is ample for those that turn out stale or the same code; a
            # fault beyond runs whole programs.
            first = range(1, self.count + 1)
            if self.a.size > 0:
                first = range(1, min(self.count, 3 * self.a.size) + 1)
            files = sorted({self.faults[i]["file"] for i in first if self.by_coverage(self.faults[i])})
            # A .cpp's own object; a header's includers, when they are all the
            # library's (a test's own copy of an inline function would not be
            # counted).
            chosen = {}
            for name in files:
                source = os.path.join(self.src, name)
                if name.endswith((".cpp", ".c", ".cc")):
                    objs = [o for o in self.b.objects_of.get(source, []) if self.library_object(o)]
                else:
                    objs = [o for o in self.b.dependents(source) if self.used_by_tests(o)]
                    if not all(self.library_object(o) for o in objs):
                        continue
                if objs:
                    chosen[source] = objs
            jobs = []
            for obj in sorted({o for objs in chosen.values() for o in objs}):
                out = os.path.join(cov, "obj", os.path.relpath(obj, self.build_dir))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                cmd, cwd = compile_command(self.b, obj, self.src, self.src, out, coverage=True)
                jobs.append((obj, out, cmd, cwd))
            results = pool_map(lambda j: run(j[2], cwd=j[3], log=log), jobs, self.a.jobs)
            for (obj, out, _, _), rc in zip(jobs, results):
                if rc == 0:
                    replaced[obj] = out
            for source, objs in chosen.items():
                if all(o in replaced for o in objs):
                    self.covered_sources[source] = objs
        listener = os.path.join(cov, "listener.o")
        if run(["c++", "-std=c++17", "-O1", "-c", os.path.join(HERE, "listener.cpp"), "-o", listener], log=log) != 0:
            sys.exit("mutate: the case listener does not build, see %s" % log)
        linker = Linker(self.b, os.path.join(cov, "link"), replaced, extra=["--coverage", listener], log=log)
        names = self.wanted_programs()
        targets = {}
        for n in names:
            targets.setdefault(self.programs[n].target.output, self.programs[n].target)
        pool_map(linker.program, list(targets.values()), self.a.jobs)
        self.say("mutate: %d test programs linked for the baseline, %d objects compiled for coverage (%d s)" %
                 (len(targets), len(replaced), time.time() - began))

        def one(n):
            p = self.programs[n]
            linked = linker.program(p.target)
            if linked is None:
                return n, None, "does not link"
            exe, libs = linked
            out = os.path.join(cov, "runs", n)
            os.makedirs(out)
            env = self.env_for(p, libs, self.src)
            env["SL_MUTATE_CASES"] = out
            env["GCOV_PREFIX"] = os.path.join(out, "outside")
            start = time.time()
            rc = run([exe] + p.args + ["--gtest_brief=1"] if p.target.uses_gtest() else [exe] + p.args,
                     cwd=out, log=os.path.join(out, "output.log"), env=env, timeout=p.timeout * 3)
            return n, time.time() - start, rc

        # The longest first (ctest's limits tell which), so that none starts
        # last and runs alone.
        names.sort(key=lambda n: -self.programs[n].timeout)
        results = pool_map(one, names, self.a.jobs)
        ran = time.time()
        self.coverage = {}   # source -> {line: set of (program, case or None)}
        self.lines = {}      # source -> set of lines with code
        buckets = []
        for n, seconds, rc in results:
            p = self.programs[n]
            out = os.path.join(cov, "runs", n)
            if seconds is None:
                self.say("mutate: %s %s; not run for the faults" % (n, rc))
                continue
            cases_file = os.path.join(out, "cases.txt")
            total = 0.0
            if os.path.exists(cases_file):
                with open(cases_file) as stream:
                    for line in stream:
                        bucket, case, ms, outcome = line.rstrip("\n").split("\t")
                        if outcome == "1":
                            p.cases[case] = int(ms) / 1000.0
                            buckets.append((n, case, os.path.join(out, bucket)))
                        elif outcome == "0":
                            p.failed.add(case)
                        total += int(ms) / 1000.0
            if rc == 124:
                self.say("mutate: %s does not end unmutated (within %d s); not run for the faults" % (n, p.timeout * 3))
                continue
            if rc != 0 and not p.failed:
                self.say("mutate: %s fails without any fault (status %d), see %s; not run for the faults" %
                         (n, rc, os.path.join(out, "output.log")))
                continue
            if p.failed:
                self.say("mutate: %d case(s) of %s fail without any fault (%s); the others run" %
                         (len(p.failed), n, " ".join(sorted(p.failed)[:3])))
            p.whole = seconds
            p.overhead = max(1.0, seconds - total)
            buckets.append((n, None, os.path.join(out, "outside")))
        self.read_coverage(buckets, os.path.join(cov, "obj"))
        usable = [n for n in names if self.programs[n].whole is not None]
        self.say("mutate: the baseline ran %d test programs, %d cases (%d s; the coverage read in %d s)" %
                 (len(usable), sum(len(self.programs[n].cases) for n in usable), time.time() - began,
                  time.time() - ran))

    def read_coverage(self, buckets, objdir):
        """The lines each bucket (a case, or what ran outside the cases) ran,
        by gcov. Most buckets leave most objects' counts as another bucket
        left them (untouched: all zero): each distinct count file is read
        once."""
        if not self.covered_sources:
            return
        gcno = {}
        for root, _, files in os.walk(objdir):
            for f in files:
                if f.endswith(".gcno"):
                    gcno[os.path.join(root, f)[:-5]] = os.path.join(root, f)
        first = {}      # (object, digest of its counts) -> a count file
        holds = []      # (program, case, keys)
        for program, case, folder in buckets:
            keys = []
            for root, _, files in os.walk(folder):
                for f in files:
                    if not f.endswith(".gcda"):
                        continue
                    data = os.path.join(root, f)
                    stem = "/" + os.path.relpath(data, folder)[:-5]
                    if stem not in gcno:
                        continue
                    with open(data, "rb") as stream:
                        key = (stem, hashlib.sha1(stream.read()).hexdigest())
                    if key not in first:
                        first[key] = data
                        if not os.path.lexists(data[:-5] + ".gcno"):
                            os.symlink(gcno[stem], data[:-5] + ".gcno")
                    keys.append(key)
            holds.append((program, case, keys))
        names = {data: key for key, data in first.items()}
        batches = [sorted(names)[k:k + 16] for k in range(0, len(names), 16)]

        def one(batch):
            # Only the lines of the tree's own files (-r: relative to -s).
            out = capture(["gcov", "-t", "-j", "-r", "-s", self.src] + batch)
            found = {}
            dec = json.JSONDecoder()
            i = 0
            while i < len(out):
                while i < len(out) and out[i].isspace():
                    i += 1
                if i >= len(out):
                    break
                doc, i = dec.raw_decode(out, i)
                ran = found.setdefault(names.get(doc.get("data_file"), doc.get("data_file")), [])
                for f in doc.get("files", []):
                    source = os.path.normpath(os.path.join(doc.get("current_working_directory", ""), f["file"]))
                    if source in self.covered_sources:
                        ran.append((source, [(l["line_number"], l["count"] > 0) for l in f.get("lines", [])]))
            return found

        lines_of = {}
        for found in pool_map(one, batches, self.a.jobs):
            lines_of.update(found)
        for program, case, keys in holds:
            for key in keys:
                for source, lines in lines_of.get(key, []):
                    known = self.lines.setdefault(source, set())
                    cover = self.coverage.setdefault(source, {})
                    for line, ran in lines:
                        known.add(line)
                        if ran:
                            cover.setdefault(line, set()).add((program, case))

    def library_object(self, obj):
        return any(obj in a.objects for a in self.b.archives.values()) and \
            os.path.relpath(obj, self.build_dir).startswith("CMakeFiles" + os.sep)

    def by_coverage(self, f):
        return self.a.rules or not f["tests"]

    def env_for(self, p, libs, tree):
        env = dict(os.environ)
        env.update(p.env)
        env["SCREENLINK_SOURCE_DIR"] = tree
        env["SCREENLINK_BINARY_DIR"] = self.build_dir
        env["SCREENLINK_TEST_LAUNCHER"] = ""
        if libs:
            env["LD_LIBRARY_PATH"] = ":".join(libs + [env.get("LD_LIBRARY_PATH", "")]).rstrip(":")
        return env

    # -- the plan of one fault ---------------------------------------------------------
    def plan(self, f, objects):
        """The runs of a fault: (program, cases or None for all, why), in
        order; or a reason why no test can reach it."""
        source = os.path.join(self.src, f["file"])
        named = []
        for t in f["tests"]:
            name, _, pattern = t.partition(":")
            if name in self.programs and self.programs[name].whole is not None and name not in [n for n, _ in named]:
                named.append((name, pattern or None))
        if not self.by_coverage(f):
            runs = []
            for name, pattern in named:
                p = self.programs[name]
                cases = [c for c in p.cases if gtest_match(c, pattern)] if pattern else None
                if cases != []:
                    runs.append((name, cases))
            return runs, None
        usable = {n: p for n, p in self.programs.items() if p.whole is not None}
        reached = None
        if source in self.covered_sources and f["line"] in self.lines.get(source, ()):
            reached = {}
            for program, case in self.coverage.get(source, {}).get(f["line"], ()):
                if program not in usable:
                    continue
                if case is None:
                    reached[program] = None
                elif case not in usable[program].cases:
                    continue  # failed unmutated since
                elif reached.get(program, []) is not None:
                    reached.setdefault(program, []).append(case)
            if not reached:
                return [], "no test runs the line"
        elif source in self.covered_sources and f["file"].endswith((".cpp", ".c", ".cc")):
            # A line without code of its own (a constant, a declaration) of
            # a source file: whole programs, those that ran some line of it.
            # (Not so a header's: a member's initial value is code in
            # whatever includes it.)
            reached = {}
            for cases in self.coverage.get(source, {}).values():
                for program, _ in cases:
                    if program in usable:
                        reached[program] = None
            if not reached:
                return [], "no test runs the file"
        else:
            # Whole programs, those that hold an object the fault changes.
            reached = {}
            for n, p in usable.items():
                if any(self.b.links_in(p.target, o) for o in objects):
                    reached[n] = None
            if not reached:
                return [], "no test program links it"
        runs = []
        for name, _ in named:
            if name in reached:
                runs.append((name, reached.pop(name)))
        runs += sorted(reached.items(), key=lambda kv: self.estimate(kv[0], kv[1]))
        return runs, None

    def args_for(self, p, cases):
        """A program's arguments for these cases (None: as ctest runs it),
        stopping at the first failure."""
        args = list(p.args)
        if p.target.uses_gtest():
            if cases is not None:
                args.append("--gtest_filter=" + ":".join(cases))
            args += ["--gtest_brief=1", "--gtest_fail_fast"]
        return args

    def failed_cases(self, p, log, began):
        """The cases a gtest program's run, written to `log` from `began` on,
        says failed; none for another program."""
        if not p.target.uses_gtest():
            return []
        with open(log, "rb") as stream:
            stream.seek(began)
            text = stream.read().decode(errors="replace")
        return sorted(set(re.findall(r"^\[  FAILED  \] ([^\s,]+)(?:,.*)? \(\d+ ms\)$", text, re.M)))

    def estimate(self, name, cases):
        p = self.programs[name]
        if cases is None:
            return p.whole
        return p.overhead + sum(p.cases.get(c, 0) for c in cases)

    # -- one fault -------------------------------------------------------------------
    def one_fault(self, i, w):
        f = self.faults[i]
        log = os.path.join(self.logs, "%d.log" % i)
        start = time.time()
        verdict, by = self.try_fault(i, f, w, log)
        with self.lock:
            self.state[i] = "skip" if verdict != "run" else "run"
            self.lock.notify_all()
        if verdict == "run":
            verdict, by = self.test_fault(i, f, w, log, by)
        with open(os.path.join(self.work, "%d.verdict" % i), "w") as stream:
            stream.write(verdict + "\n")
        if verdict == "run":
            raise RuntimeError("fault %d left undecided" % i)
        if verdict != "beyond":
            self.say("%-10s %d. %s\n           (%s%d s)" % (verdict, i, f["text"], by + ", " if by else "",
                                                            time.time() - start))

    def try_fault(self, i, f, w, log):
        """Applies fault i in worker w's copy and compiles what it touches:
        ("run", objects) or a verdict that ends it there."""
        target = os.path.join(w.tree, f["file"])
        if not os.path.isfile(target):
            return "stale", "no file %s" % f["file"]
        mutant = subprocess.run(
            ["awk", "-v", "fromfile=%s" % os.path.join(self.work, "%d.from" % i),
             "-v", "tofile=%s" % os.path.join(self.work, "%d.to" % i), "-v", "hint=%d" % f["line"],
             "-v", "w=%d" % f["window"], "-v", "name=%s" % f["file"], "-f", os.path.join(HERE, "apply.awk"), target],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        if mutant.returncode != 0:
            return "stale", mutant.stderr.strip()
        source = os.path.join(self.src, f["file"])
        if f["file"].endswith((".cpp", ".c", ".cc")):
            objects = [o for o in self.b.objects_of.get(source, [])]
        else:
            objects = self.b.dependents(source)
        objects = [o for o in objects if self.used_by_tests(o)]
        if not objects:
            return "unbuilt", "no object of a test program is compiled from it"
        w.apply(target, mutant.stdout)
        try:
            built = w.compile(objects, log)
            if built is None:
                return "unbuilt", "see %s" % log
            if all(w.same(o, built[o]) for o in objects):
                return "same code", "the object does not change"
        except BaseException:
            w.restore()
            raise
        w.built = built
        return "run", objects

    def used_by_tests(self, obj):
        if not hasattr(self, "_used"):
            self._used = set()
            for p in self.programs.values():
                self._used |= self.b.members(p.target)
        return obj in self._used

    def test_fault(self, i, f, w, log, objects):
        try:
            # Within the sample when fewer than `size` faults before it run.
            if self.a.size > 0:
                # It need not wait while the faults before it, even were they
                # all to run, are fewer than `size`.
                with self.lock:
                    while True:
                        before = sum(1 for j in range(1, i) if self.state.get(j) == "run")
                        open_ = sum(1 for j in range(1, i) if j not in self.state)
                        if not open_ or before + open_ < self.a.size:
                            break
                        if self.stopping or STOPPING.is_set():
                            raise Stopped()
                        self.lock.wait(1)
                if before >= self.a.size:
                    return "beyond", ""
            runs, none = self.plan(f, objects)
            if none:
                return ("equivalent", f["same"]) if f["same"] else ("survived", none)
            if not runs:
                return "unbuilt", "no test of it passes unmutated"
            linker = Linker(self.b, os.path.join(w.folder, "link"), w.built, log=log)
            shutil.rmtree(os.path.join(w.folder, "link"), ignore_errors=True)
            for name, cases in runs:
                p = self.programs[name]
                linked = linker.program(p.target)
                if linked is None:
                    return "unbuilt", "%s does not link, see %s" % (name, log)
                exe, libs = linked
                while True:
                    limit = int(LIMIT_TIMES * self.estimate(name, cases) + LIMIT_PLUS)
                    shown = name if cases is None else "%s (%d case%s)" % (name, len(cases), "" if len(cases) == 1 else "s")
                    log_to(log, "\n== %s, limit %d s\n" % (shown, limit))
                    began = os.path.getsize(log)
                    rc = run([exe] + self.args_for(p, cases), cwd=w.folder, log=log,
                             env=self.env_for(p, libs, w.tree), timeout=limit)
                    if rc == 124:
                        return "timed out", "%s, no end within %d s" % (shown, limit)
                    if rc == 0:
                        break
                    failed = self.failed_cases(p, log, began)
                    if not failed:
                        return "killed", shown
                    # A failure is a kill when the sound program passes the
                    # same cases: a case that fails there too failed for the
                    # machine's load (or a race), not for the fault; it is
                    # left out from then on and the rest run again.
                    log_to(log, "\n== %s unmutated, limit %d s\n" % (" ".join(failed), limit))
                    if run([p.target.output] + self.args_for(p, failed), cwd=w.folder, log=log,
                           env=self.env_for(p, [], self.src), timeout=limit) == 0:
                        return "killed", "%s: %s" % (shown, failed[0])
                    with self.lock:
                        # A new dictionary: other workers may be reading the old.
                        p.cases = {c: t for c, t in p.cases.items() if c not in failed}
                        p.failed = p.failed | set(failed)
                    self.say("mutate: %s fails unmutated too, now left out: %s" % (name, " ".join(failed)))
                    cases = [c for c in (list(p.cases) if cases is None else cases) if c not in failed]
                    if not cases:
                        break
            if f["same"]:
                return "equivalent", f["same"]
            return "survived", ""
        finally:
            w.restore()

    # -- the workers -------------------------------------------------------------------
    def worker(self, k):
        w = Worker(self, k)
        while not self.stopping and not STOPPING.is_set():
            with self.lock:
                if self.a.size > 0 and sum(1 for s in self.state.values() if s == "run") >= self.a.size:
                    return
                i = self.next
                if i > self.count:
                    return
                self.next += 1
            self.one_fault(i, w)

    def main(self):
        self.configure_and_build()
        self.baseline()
        self.next = 1
        self.running = self.a.workers
        self.threads = [threading.Thread(target=self.worker_guarded, args=(k,)) for k in range(1, self.a.workers + 1)]
        for t in self.threads:
            t.start()
        self.wait_workers()
        return 1 if self.failed else 0

    def wait_workers(self):
        # Not Thread.join: a signal's exception that interrupts a join leaves
        # the thread marked as ended, and the interpreter would then exit
        # without waiting for it to restore its copy.
        while not self.ended.wait(0.5):
            pass

    failed = False
    threads = []
    ended = threading.Event()

    def worker_guarded(self, k):
        try:
            self.worker_caught(k)
        finally:
            with self.lock:
                self.running -= 1
                if self.running == 0:
                    self.ended.set()

    def worker_caught(self, k):
        try:
            self.worker(k)
        except Stopped:
            pass
        except Exception as e:   # a worker's error ends the run, its copy restored
            self.failed = True
            self.stopping = True
            self.say("mutate: worker %d: %s" % (k, e))
            with self.lock:
                self.lock.notify_all()


class Worker:
    """A copy of the sources to mutate, a folder for its objects and
    programs, and the journal of the file it holds mutated."""

    def __init__(self, engine, k):
        self.e = engine
        self.folder = os.path.join(engine.build_dir, "trees", "w%d" % k)
        self.tree = os.path.join(self.folder, "src")
        self.state = os.path.join(self.tree, ".mutate")
        os.makedirs(self.state, exist_ok=True)
        self.journal = os.path.join(self.state, "journal")
        self.restore()
        subprocess.run([sys.executable, os.path.join(HERE, "rules.py"), "sync", engine.src, self.tree], check=True)
        self.jobs = max(1, engine.a.jobs // engine.a.workers)
        self.sound = {}
        self.built = {}

    def apply(self, target, text):
        shutil.copyfile(target, os.path.join(self.state, "backup"))
        with open(os.path.join(self.state, "mutant"), "w") as stream:
            stream.write(text)
        with open(self.journal, "w") as stream:
            stream.write(target + "\n")
        with open(target, "w") as stream:
            stream.write(text)

    def restore(self):
        if not os.path.exists(self.journal):
            return
        with open(self.journal) as stream:
            target = stream.readline().rstrip("\n")
        backup, mutant = os.path.join(self.state, "backup"), os.path.join(self.state, "mutant")
        with open(target, "rb") as stream:
            now = stream.read()
        with open(backup, "rb") as stream:
            sound = stream.read()
        if now != sound:
            with open(mutant, "rb") as stream:
                if now != stream.read():
                    raise RuntimeError("%s changed since the fault was applied; not restored (the original is %s)" %
                                       (target, backup))
            with open(target, "wb") as stream:
                stream.write(sound)
        for p in (self.journal, mutant, backup):
            if os.path.exists(p):
                os.remove(p)

    def compile(self, objects, log):
        """The objects compiled from this copy: {object: new object}, or None."""
        out = {}
        jobs = []
        for obj in objects:
            new = os.path.join(self.folder, "obj", os.path.relpath(obj, self.e.build_dir))
            os.makedirs(os.path.dirname(new), exist_ok=True)
            cmd, cwd = compile_command(self.e.b, obj, self.e.src, self.tree, new)
            jobs.append((obj, new, cmd, cwd))
            out[obj] = new
        codes = pool_map(lambda j: run(j[2], cwd=j[3], log=log), jobs, self.jobs)
        return out if all(c == 0 for c in codes) else None

    def same(self, obj, new):
        """True when the new object holds the same code as the build's."""
        if obj not in self.sound:
            self.sound[obj] = stripped_sum(obj, os.path.join(self.folder, "sound.o"))
        return self.sound[obj] is not None and self.sound[obj] == stripped_sum(new, os.path.join(self.folder, "new.o"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--src", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--window", type=int, default=20)
    parser.add_argument("--sanitize", action="store_true")
    parser.add_argument("--rules", action="store_true")
    args = parser.parse_args()
    engine = Engine(args)

    def stop(signum, _):
        stop_all()
        raise Stopped()
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    try:
        sys.exit(engine.main())
    except Stopped:
        # The workers end their fault (the children are killed), restoring
        # their copies as they go.
        stop_all()
        while engine.threads:
            try:
                engine.wait_workers()
                break
            except Stopped:
                pass
        sys.exit(130)


if __name__ == "__main__":
    main()

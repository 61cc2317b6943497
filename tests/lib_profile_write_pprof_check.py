#!/usr/bin/env python3
"""Reads the library's pprof files back with the pprof tool itself.

Runs the test LibProfileWritePprof.PprofFiles of lib_profile_write_pprof_test,
which writes pprof files of known frames with what each must show, and
short runs of the demo with --pprof and --folded, whose stack report is in
its output. `go tool pprof -raw` of each file must give every stack (names byte
for byte, one location per distinct name) with the samples the stack report
gives it in all frames; with -tagfocus frame_class=best and =worst exactly
the samples of the best and the worst frames; the wall value of every sample
its count times one time per sample; the period the sampling interval; and
`-top` must say that wall is the default type. With THREADS_EXE, the test
LibProfileWriteThreads.ThreadFiles of lib_profile_write_threads_test writes
a file of a collector with added threads and the stacks each thread played:
every sample carries one thread label, and -tagfocus thread=NAME selects
exactly that thread's stacks with their counts in all, best and worst frames
(`thread=render` as it is, every name also as the anchored ^NAME$). Files of
the constructing thread alone carry the thread label "main" on every
sample. Two short runs of the demo, of its main thread alone and with its
other threads, are checked against its stack report, thread by thread.

Exits with 77 (skipped) when `go` is not found. pprof runs offline: HOME and
GOCACHE point into OUT_DIR, GOPROXY=off, GOTOOLCHAIN=local.

Usage: lib_profile_write_pprof_check.py TEST_EXE DEMO_EXE|- OUT_DIR [THREADS_EXE]
"""
import os
import re
import shutil
import subprocess
import sys

CLASSES = ("all", "best", "worst")


def pprof_env(out_dir):
    env = dict(os.environ)
    for var in ("HOME", "GOCACHE", "GOPATH", "PPROF_TMPDIR"):
        env[var] = os.path.join(out_dir, "go-" + var.lower())
        os.makedirs(env[var], exist_ok=True)
    env.update({"GOPROXY": "off", "GOFLAGS": "-mod=mod", "GOTOOLCHAIN": "local", "GO111MODULE": "auto",
                "PPROF_BINARY_PATH": os.path.join(out_dir, "go-no-binaries")})
    env.pop("DISPLAY", None)
    env.pop("BROWSER", None)
    return env


def pprof(go, env, *args):
    """Stdout of `go tool pprof ARGS` as bytes; a failure ends the check."""
    r = subprocess.run([go, "tool", "pprof", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    if r.returncode != 0:
        sys.exit("go tool pprof %s failed (%d):\n%s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout


def parse_raw(text):
    """The -raw text: header fields, samples as (location ids, values, labels), locations by id."""
    head, _, rest = text.partition(b"\nSamples:\n")
    samples_text, _, rest = rest.partition(b"\nLocations\n")
    locations_text, _, _ = rest.partition(b"\nMappings\n")
    header = {}
    for line in head.split(b"\n"):
        key, _, value = line.partition(b": ")
        header[key.decode()] = value.decode()
    lines = samples_text.split(b"\n")
    types = lines[0].decode()
    samples = []
    for line in lines[1:]:
        m = re.match(rb"^\s+([-\d ]+):((?: \d+)*) ?$", line)
        if m:
            values = [int(v) for v in m.group(1).split()]
            samples.append(([int(i) for i in m.group(2).split()], values, {}))
            continue
        # The labels of the sample above, on one line: "key:[value value] key:[value]"
        # (a value may hold blanks: "thread:[jobs io]").
        labels = list(re.finditer(rb"(\S+):\[(.*?)\](?= \S+:\[|\s*$)", line.strip()))
        if labels and samples:
            for m in labels:
                samples[-1][2][m.group(1).decode()] = m.group(2).decode().split(" ")
        elif line.strip():
            sys.exit("unexpected sample line in pprof -raw output: %r" % line)
    # A name may hold line breaks: a location runs to the " :0 s=0" that
    # ends its line.
    locations = {int(m.group(1)): m.group(2)
                 for m in re.finditer(rb"^\s*(\d+): 0x0 M=1 (.*?) :0 s=0$", locations_text, re.S | re.M)}
    return header, types, samples, locations


def stacks_of(go, env, path, tagfocus=None):
    """Samples per stack (names outermost first) in the file, as pprof reads it, and the parsed -raw."""
    args = ["-raw"] + (["-tagfocus", tagfocus] if tagfocus else []) + [path]
    header, types, samples, locations = parse_raw(pprof(go, env, *args))
    stacks = {}
    for ids, values, labels in samples:
        key = tuple(locations[i] for i in reversed(ids))
        stacks.setdefault(key, [0, 0])
        stacks[key][0] += values[0]
        stacks[key][1] += values[1]
    return stacks, (header, types, samples, locations)


class Checker:
    def __init__(self, go, env):
        self.go, self.env, self.failures = go, env, []

    def fail(self, what):
        self.failures.append(what)

    def check(self, path, want_stacks, period_ns=None, tot_time_ns=None, name_cnt=None, thread=None):
        """want_stacks: names outermost first -> (all, best, worst) sample counts. Every sample must
        carry one thread label. thread: check only the samples of that thread label; tot_time_ns is
        then the constructing thread's time and want_stacks' total the constructing thread's samples.
        Without it, the file is of the constructing thread alone: every sample's label is "main"."""
        name = os.path.basename(path) + ("" if thread is None else " thread " + thread)
        for i, cls in enumerate(CLASSES):
            if thread is not None:
                stacks, raw = self.thread_stacks(path, thread, cls)
            else:
                stacks, raw = stacks_of(self.go, self.env, path, None if cls == "all" else "frame_class=" + cls)
            if cls == "all":
                header, types, samples, locations = raw
            want = {k: v[i] for k, v in want_stacks.items() if v[i] > 0}
            got = {k: v[0] for k, v in stacks.items()}
            if got != want:
                self.fail("%s, %s frames: pprof gives %s, want %s" % (name, cls, sorted(got.items()),
                                                                    sorted(want.items())))
        if types != "samples/count wall/nanoseconds[dflt]":
            self.fail("%s: sample types '%s'" % (name, types))
        if header.get("PeriodType") != "wall nanoseconds":
            self.fail("%s: period type '%s'" % (name, header.get("PeriodType")))
        if period_ns is not None and header.get("Period") != str(period_ns):
            self.fail("%s: period %s, want %d" % (name, header.get("Period"), period_ns))
        if name_cnt is not None and len(locations) != name_cnt:
            self.fail("%s: %d locations, want one per distinct name: %d" % (name, len(locations), name_cnt))
        if len(set(locations.values())) != len(locations):
            self.fail("%s: a name has two locations" % name)
        # One time per sample for all samples, the counted time over the samples.
        per_sample = {v[1] / v[0] for _, v, _ in samples}
        if len(per_sample) > 1 or any(v[1] % v[0] for _, v, _ in samples):
            self.fail("%s: wall values are not one multiple of the samples: %s" % (name, sorted(per_sample)))
        all_samples = sum(v[0] for v in want_stacks.values())
        if tot_time_ns and len(per_sample) == 1 and all_samples > 0:
            got, want = per_sample.pop(), tot_time_ns / all_samples
            if abs(got - want) > 1e-5 * want + 1:
                self.fail("%s: %s ns per sample, want the counted time over the samples: %s" % (name, got, want))
        for _, _, labels in samples:
            if set(labels) != {"frame_class", "thread"} or not labels["frame_class"]:
                self.fail("%s: sample labels %s" % (name, labels))
            if " ".join(labels.get("thread", [])) != ("main" if thread is None else thread):
                self.fail("%s: a sample of thread %s selected" % (name, labels.get("thread")))
        top = pprof(self.go, self.env, "-top", path)
        if thread is not None:
            return samples
        if b"\nType: wall\n" not in b"\n" + top:
            self.fail("%s: -top does not show wall as the default type:\n%s" % (name, top.decode(errors="replace")))
        return samples


    def thread_stacks(self, path, thread, cls, focus=None):
        """Samples per stack of one thread's samples in frames of class cls, as -tagfocus thread=focus
        (default: the name anchored) selects them; frame classes from the samples' labels."""
        if focus is None:
            if "," in thread:
                sys.exit("a thread name with a comma cannot be selected by -tagfocus: %r" % thread)
            focus = "^" + re.sub(r"([\\.+*?()|\[\]{}^$])", r"\\\1", thread) + "$"
        header, types, samples, locations = parse_raw(pprof(self.go, self.env, "-raw", "-tagfocus",
                                                            "thread=" + focus, path))
        stacks = {}
        for ids, values, labels in samples:
            if cls != "all" and cls not in labels.get("frame_class", []):
                continue
            key = tuple(locations[i] for i in reversed(ids))
            stacks.setdefault(key, [0, 0])
            stacks[key][0] += values[0]
            stacks[key][1] += values[1]
        return stacks, (header, types, samples, locations)


def read_expected(path):
    want = {"stacks": {}}
    with open(path, encoding="ascii") as f:
        for line in f:
            key, *values = line.rstrip("\n").split("\t")
            if key == "stack":
                names = tuple(bytes.fromhex(h) for h in values[0].split(",")) if values[0] else ()
                want["stacks"][names] = tuple(int(v) for v in values[1:])
            else:
                want[key] = int(values[0])
    return want


def write_files(exe, test, out_dir, what):
    """Runs the one test of exe that writes its files into out_dir; a failure ends the check."""
    r = subprocess.run([exe, "--gtest_filter=" + test], env=dict(os.environ, KVN_WRITE_DIR=out_dir),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0:
        sys.exit("the test that writes %s failed:\n%s" % (what, r.stdout.decode(errors="replace")))


def check_unit_files(c, test_exe, out_dir):
    write_files(test_exe, "LibProfileWritePprof.PprofFiles", out_dir, "the pprof files")
    for name in ("empty", "tricky", "equal"):
        want = read_expected(os.path.join(out_dir, name + ".expected"))
        samples = c.check(os.path.join(out_dir, name + ".pb.gz"), want["stacks"], want["period_ns"],
                          want["tot_time_ns"], want["names"])
        if name == "equal" and any(sorted(l["frame_class"]) != ["best", "worst"] for _, _, l in samples):
            c.fail("equal: the samples of frames both best and worst do not carry both labels")
        if name == "tricky" and not any(b"\n" in k for s in want["stacks"] for k in s):
            c.fail("tricky: the test's names lack a line break")


def check_thread_file(c, threads_exe, out_dir):
    write_files(threads_exe, "LibProfileWriteThreads.ThreadFiles", out_dir, "the files with threads")
    threads = []  # (name, {names: (all, best, worst)}) in walk order
    with open(os.path.join(out_dir, "threads.expected"), encoding="ascii") as f:
        for line in f:
            key, *values = line.rstrip("\n").split("\t")
            if key == "thread":
                threads.append((bytes.fromhex(values[1]), {}))
            elif key == "stack":
                names = tuple(bytes.fromhex(h) for h in values[1].split(","))
                threads[int(values[0])][1][names] = tuple(int(v) for v in values[2:])
    path = os.path.join(out_dir, "threads.pb.gz")
    # The whole file: every thread's stacks, which only the labels tell apart.
    merged = {}
    for _, stacks in threads:
        for k, v in stacks.items():
            merged[k] = tuple(a + b for a, b in zip(merged.get(k, (0, 0, 0)), v))
    for i, cls in enumerate(CLASSES):
        got, _ = stacks_of(c.go, c.env, path, None if cls == "all" else "frame_class=" + cls)
        want = {k: v[i] for k, v in merged.items() if v[i] > 0}
        if {k: v[0] for k, v in got.items()} != want:
            c.fail("threads.pb.gz, %s frames: %s, want %s" % (cls, sorted(got.items()), sorted(want.items())))
    for name, stacks in threads:
        c.check(path, stacks, period_ns=100000000, thread=name.decode("utf-8"))
    # As a user would write it: unanchored, the name alone.
    got, _ = c.thread_stacks(path, "render", "all", focus="render")
    want = {k: v[0] for k, v in dict(threads)[b"render"].items()}
    if {k: v[0] for k, v in got.items()} != want:
        c.fail("threads.pb.gz: -tagfocus thread=render gives %s, want %s" % (sorted(got.items()), sorted(want.items())))


def check_demo(c, demo_exe, out_dir):
    """Short runs of the demo, of its main thread alone and with its other threads, each file
    against the demo's stack report: every line after the thread message before it (the main
    thread's lines before any only without added threads)."""
    for name, args in (("demo", ["--no-profile-workers"]), ("demo_threads", [])):
        path = os.path.join(out_dir, name + ".pb.gz")
        r = subprocess.run([demo_exe, "--seconds", "0.5", *args, "--pprof", path,
                            "--folded", os.path.join(out_dir, name + ".folded")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if r.returncode != 0:
            sys.exit("the demo failed:\n" + r.stdout.decode(errors="replace"))
        want, thread = {"main": {}}, "main"
        for line in r.stdout.split(b"\n"):
            m = re.search(rb"profile_thread Profile: Thread (.*)$", line)
            if m:
                thread = m.group(1).decode("utf-8", errors="replace")
                want.setdefault(thread, {})
                continue
            m = re.search(rb"profile_stack Profile: Stack +\d+ Best: +(\d+) Worst: +(\d+) All: +(\d+) '(.*)'$", line)
            if m:
                names = tuple(m.group(4).split(b";"))  # "(idle)": the location of samples without names
                if names in want[thread]:
                    c.fail("%s: the stack report has %s twice for thread %s" % (name, names, thread))
                want[thread][names] = (int(m.group(3)), int(m.group(1)), int(m.group(2)))
        if not want["main"]:
            sys.exit("the demo printed no stack report for its main thread:\n" + r.stdout.decode(errors="replace"))
        threads = sorted(want)
        if threads != (["main"] if args else ["main", "render", "worker1", "worker2"]):
            c.fail("%s: the stack report names threads %s" % (name, threads))
        # The file of the main thread alone carries its thread label all the
        # same, so that it reads alongside the files of several threads.
        if args:
            c.check(path, want["main"], period_ns=1000000)
        for thread, stacks in want.items():
            c.check(path, stacks, period_ns=1000000, thread=thread)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    test_exe, demo_exe, out_dir = sys.argv[1:4]
    threads_exe = sys.argv[4] if len(sys.argv) == 5 else None
    go = shutil.which("go")
    if go is None:
        print("skipped: 'go' not found on PATH; install golang-go for `go tool pprof` (CI installs it)")
        return 77
    os.makedirs(out_dir, exist_ok=True)
    c = Checker(go, pprof_env(out_dir))
    check_unit_files(c, test_exe, out_dir)
    if threads_exe is not None:
        check_thread_file(c, threads_exe, out_dir)
    if demo_exe != "-":
        check_demo(c, demo_exe, out_dir)
    for f in c.failures:
        print("FAIL:", f)
    if not c.failures:
        print("pprof read every file as written")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Reads the library's pprof files back with the pprof tool itself.

Runs the test LibProfileWritePprof.PprofFiles of lib_profile_write_pprof_test,
which writes pprof files of known frames with what each must show, and a
short run of the demo, its main thread alone, with --pprof and --folded,
whose stack report is in its output. `go tool pprof -raw` of each file must
give every stack (names byte for byte, one location per distinct name) with
the samples the stack report gives it in all frames; with -tagfocus
frame_class=best and =worst exactly the samples of the best and the worst
frames; the wall value of every sample its count times one time per sample;
the period the sampling interval; and `-top` must say that wall is the
default type.

Exits with 77 (skipped) when `go` is not found. pprof runs offline: HOME and
GOCACHE point into OUT_DIR, GOPROXY=off, GOTOOLCHAIN=local.

Usage: lib_profile_write_pprof_check.py TEST_EXE DEMO_EXE|- OUT_DIR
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
        m = re.match(rb"^\s+(\S+):\[(.*)\]$", line)
        if m and samples:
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

    def check(self, path, want_stacks, period_ns=None, tot_time_ns=None, name_cnt=None):
        """want_stacks: names outermost first -> (all, best, worst) sample counts."""
        name = os.path.basename(path)
        for i, cls in enumerate(CLASSES):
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
        if tot_time_ns and len(per_sample) == 1:
            got, want = per_sample.pop(), tot_time_ns / all_samples
            if abs(got - want) > 1e-5 * want + 1:
                self.fail("%s: %s ns per sample, want the counted time over the samples: %s" % (name, got, want))
        for _, _, labels in samples:
            if set(labels) != {"frame_class"} or not labels["frame_class"]:
                self.fail("%s: sample labels %s" % (name, labels))
        top = pprof(self.go, self.env, "-top", path)
        if b"\nType: wall\n" not in b"\n" + top:
            self.fail("%s: -top does not show wall as the default type:\n%s" % (name, top.decode(errors="replace")))
        return samples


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


def check_unit_files(c, test_exe, out_dir):
    env = dict(os.environ, KVN_WRITE_DIR=out_dir)
    r = subprocess.run([test_exe, "--gtest_filter=LibProfileWritePprof.PprofFiles"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0:
        sys.exit("the test that writes the pprof files failed:\n" + r.stdout.decode(errors="replace"))
    for name in ("empty", "tricky", "equal"):
        want = read_expected(os.path.join(out_dir, name + ".expected"))
        samples = c.check(os.path.join(out_dir, name + ".pb.gz"), want["stacks"], want["period_ns"],
                          want["tot_time_ns"], want["names"])
        if name == "equal" and any(sorted(l["frame_class"]) != ["best", "worst"] for _, _, l in samples):
            c.fail("equal: the samples of frames both best and worst do not carry both labels")
        if name == "tricky" and not any(b"\n" in k for s in want["stacks"] for k in s):
            c.fail("tricky: the test's names lack a line break")


def check_demo(c, demo_exe, out_dir):
    path = os.path.join(out_dir, "demo.pb.gz")
    # The main thread alone: its stack report is what the profile holds.
    r = subprocess.run([demo_exe, "--seconds", "0.5", "--no-profile-workers", "--pprof", path,
                        "--folded", os.path.join(out_dir, "demo.folded")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0:
        sys.exit("the demo failed:\n" + r.stdout.decode(errors="replace"))
    want = {}
    for m in re.finditer(rb"profile_stack Profile: Stack +\d+ Best: +(\d+) Worst: +(\d+) All: +(\d+) '(.*)'$",
                         r.stdout, re.M):
        names = tuple(m.group(4).split(b";"))  # "(idle)": the location of samples without names
        want[names] = (int(m.group(3)), int(m.group(1)), int(m.group(2)))
    if not want:
        sys.exit("the demo printed no stack report:\n" + r.stdout.decode(errors="replace"))
    c.check(path, want, period_ns=1000000)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    test_exe, demo_exe, out_dir = sys.argv[1:]
    go = shutil.which("go")
    if go is None:
        print("skipped: 'go' not found on PATH; install golang-go for `go tool pprof` (CI installs it)")
        return 77
    os.makedirs(out_dir, exist_ok=True)
    c = Checker(go, pprof_env(out_dir))
    check_unit_files(c, test_exe, out_dir)
    if demo_exe != "-":
        check_demo(c, demo_exe, out_dir)
    for f in c.failures:
        print("FAIL:", f)
    if not c.failures:
        print("pprof read every file as written")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())

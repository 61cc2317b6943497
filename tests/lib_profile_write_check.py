#!/usr/bin/env python3
"""Reads back the viewer files of the profile library's writers.

Runs the test LibProfileWrite.ViewerFiles of lib_profile_write_test, which
writes a speedscope file, a diff file and an SVG flame graph of known frames
together with what the report says of them, then checks: the speedscope
files validate against the viewer's published schema; in every profile the
opens and closes nest and balance, the outermost activity opens once per
frame, and the time over the interval equals the report's all, best and
worst counts; names come back exactly; the SVG is well-formed XML, its
top-level boxes are as wide as the report's counts say, and its names come
back exactly; the slow-frame file parses as strict JSON (no NaN or
infinity), its numbers are finite, its figures consistent and its
activities ranked by the self difference. With THREADS_EXE, the test
LibProfileWriteThreads.ThreadFiles of lib_profile_write_threads_test writes
the same files of a collector with added threads and the stacks each thread
played: the speedscope file validates too and holds three profiles per
thread, named after it, each with that thread's stacks and counts; the
slow-frame file parses as strictly, with one member of "threads" per added
thread holding the names of its stacks; the SVG has one group per thread,
headed by its name, whose root box counts its samples; the diff file's lines
carry each added thread's name first and its counts. Exits with 77
(skipped) when only the schema check could not run, for want of the
jsonschema module.

Usage: lib_profile_write_check.py TEST_EXE SCHEMA OUT_DIR [THREADS_EXE]
"""
import json
import math
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def read_expected(path):
    want = {"top": {}}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, *values = line.rstrip("\n").split("\t")
            if key == "top":
                want["top"][values[0]] = int(values[1])
            elif key in ("tricky", "markup"):
                want[key] = bytes.fromhex(values[0]).decode("utf-8")
            else:
                want[key] = float(values[0])
    return want


def check_speedscope(doc, want, fail):
    names = [f["name"] for f in doc["shared"]["frames"]]
    if names.count(want["tricky"]) != 1:
        fail("the name with ';', a quote, a backslash, a newline and UTF-8 is not in the name table exactly once")
    if len(set(names)) != len(names):
        fail("a name is twice in the name table")
    outer = names.index("Frame") if "Frame" in names else None
    classes = [("all frames", "all", "frames"), ("best frames", "best", "best_frames"),
               ("worst frames", "worst", "worst_frames")]
    if len(doc["profiles"]) != 3:
        fail("want three profiles, got %d" % len(doc["profiles"]))
        return
    for profile, (title, count, frames) in zip(doc["profiles"], classes):
        if not profile["name"].startswith(title) or profile["unit"] != "milliseconds":
            fail("profile '%s' (%s): want '%s...' in milliseconds" % (profile["name"], profile["unit"], title))
        stack, opens, closes, frame_opens, last = [], 0, 0, 0, profile["startValue"]
        for e in profile["events"]:
            if e["at"] < last:
                fail("%s: event at %s before %s" % (title, e["at"], last))
            last = e["at"]
            if e["type"] == "O":
                frame_opens += not stack and e["frame"] == outer
                stack.append(e["frame"])
                opens += 1
            else:
                if not stack or stack[-1] != e["frame"]:
                    fail("%s: close of %s at %s does not match the open %s" % (title, e["frame"], e["at"], stack[-1:]))
                    return
                stack.pop()
                closes += 1
        if stack or opens != closes:
            fail("%s: %d opens, %d closes, %s still open" % (title, opens, closes, stack))
        if last > profile["endValue"]:
            fail("%s: an event after the end" % title)
        samples = (profile["endValue"] - profile["startValue"]) / want["interval_ms"]
        if abs(samples - want[count]) > 1e-9:
            fail("%s: time over the interval is %s, the report counts %s" % (title, samples, want[count]))
        if frame_opens != want[frames]:
            fail("%s: 'Frame' opens %d times, the report has %d frames" % (title, frame_opens, want[frames]))


def check_svg(root, want, fail):
    boxes = []
    for g in root.iter(SVG + "g"):
        if g.get("class") != "b":
            continue
        title = g.find(SVG + "title").text
        box = g.find(SVG + "svg")
        text = box.find(SVG + "text")
        boxes.append((title, float(box.get("y")), float(box.get("width")), None if text is None else text.text))
    if not boxes or not boxes[0][0].startswith("all\n"):
        fail("the SVG has no root box")
        return
    per_sample = boxes[0][2] / want["all"]
    top = {t.split("\n")[0]: w for t, y, w, _ in boxes if y == boxes[0][1] - 17}
    if set(top) != set(want["top"]):
        fail("top-level boxes %s, want %s" % (sorted(top), sorted(want["top"])))
    for name, width in top.items():
        if name in want["top"] and abs(width - want["top"][name] * per_sample) > 0.01:
            fail("box '%s' is %s wide, want %s" % (name, width, want["top"][name] * per_sample))
    for name in (want["markup"], want["tricky"]):
        if not any(t.startswith(name + "\n") for t, _, _, _ in boxes):
            fail("no box's tooltip starts with %r" % name)
    if not any(text == want["markup"] for _, _, _, text in boxes):
        fail("no box shows %r" % want["markup"])


def reject_constant(name):
    raise ValueError("not a finite number: %s" % name)


def load_strict_json(path, fail):
    """The document at path, or None after a failure: no NaN or infinity, and every number finite."""
    with open(path, encoding="utf-8") as f:
        try:
            return json.load(f, parse_constant=reject_constant)
        except ValueError as e:
            fail("%s: %s" % (os.path.basename(path), e))
            return None


def check_activities(activities, fail, what, intervals_possible):
    """Figures consistent, one name once, ranked by the self difference."""
    names = [a["name"] for a in activities]
    if len(set(names)) != len(names):
        fail("%s: a name twice: %s" % (what, names))
    diffs = []
    for a in activities:
        for kind in ("self", "total"):
            fig = a[kind]
            if list(fig) != ["slow_ms", "typical_ms", "diff_ms", "ci95"]:
                fail("%s: %s %s has members %s" % (what, a["name"], kind, list(fig)))
                continue
            if abs(fig["diff_ms"] - (fig["slow_ms"] - fig["typical_ms"])) > 1e-12:
                fail("%s: %s %s: diff_ms is not slow_ms - typical_ms" % (what, a["name"], kind))
            ci = fig["ci95"]
            if ci is not None and not (len(ci) == 2 and ci[0] <= fig["diff_ms"] <= ci[1]):
                fail("%s: %s %s: interval %s does not hold its difference" % (what, a["name"], kind, ci))
            if ci is None and intervals_possible:
                fail("%s: %s %s: no interval with two frames in each class" % (what, a["name"], kind))
        if "waiting" in a and (a["waiting"] is not True or a["name"] != "(waiting for a processor)"):
            fail("%s: a waiting row %s" % (what, a))
        diffs.append(a["self"]["diff_ms"])
    if diffs != sorted(diffs, reverse=True):
        fail("%s: activities not ranked by the self difference: %s" % (what, diffs))


def check_frame_times(times, frames, fail):
    """The frame-time member: each percentile a figure within its interval
    and the longest frame, or, below the frames its interval needs, the
    marker alone."""
    needed = {"p50": 6, "p90": 36, "p99": 368, "p99_9": 3688}
    if list(times) != ["frames", "mean_ms", "longest_ms"] + list(needed) or times["frames"] != frames:
        fail("slow.json: frame_times %s, want %d frames and %s" % (times, frames, list(needed)))
        return
    if frames > 0 and not 0 < times["mean_ms"] <= times["longest_ms"]:
        fail("slow.json: frame_times mean %s beyond the longest %s" % (times["mean_ms"], times["longest_ms"]))
    for key, need in needed.items():
        p = times[key]
        if frames < need:
            if p != {"too_few_frames": True, "frames_needed": need}:
                fail("slow.json: %s of %d frames is %s, want too few (%d needed)" % (key, frames, p, need))
        elif list(p) != ["ms", "ci95"] or not p["ci95"][0] <= p["ms"] <= p["ci95"][1] <= times["longest_ms"]:
            fail("slow.json: %s of %d frames is %s, want a figure within its interval" % (key, frames, p))


def check_slow_frames(path, want, fail, intervals=False):
    doc = load_strict_json(path, fail)
    if doc is None:
        return
    numbers = []

    def walk(v):
        if isinstance(v, bool):
            return
        if isinstance(v, (int, float)):
            numbers.append(v)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, dict):
            for x in v.values():
                walk(x)
    walk(doc)
    if not all(math.isfinite(x) for x in numbers):
        fail("slow.json: a number is not finite")
    keys = ["interval_ms", "frames", "slow_frames", "typical_frames", "slow_ms", "typical_ms", "frame_times",
            "activities"]
    if list(doc) != keys:
        fail("slow.json: members %s, want %s" % (list(doc), keys))
        return
    check_frame_times(doc["frame_times"], doc["frames"], fail)
    if doc["frames"] != want["frames"] or doc["interval_ms"] != want["interval_ms"]:
        fail("slow.json: %s frames at %s ms, want %s at %s" % (doc["frames"], doc["interval_ms"], want["frames"],
                                                             want["interval_ms"]))
    if not 1 <= doc["slow_frames"] <= doc["frames"] or doc["typical_frames"] > doc["frames"]:
        fail("slow.json: %s slow and %s typical frames of %s" % (doc["slow_frames"], doc["typical_frames"],
                                                                 doc["frames"]))
    # The waiting row, where the system says when threads wait for a
    # processor, is no activity.
    activities = [a for a in doc["activities"] if not a.get("waiting")]
    names = [a["name"] for a in activities]
    if intervals and (names[0] != "Load 42" or activities[0]["self"]["ci95"] is None):
        fail("slow.json: want 'Load 42' first, with an interval: %s" % doc["activities"][0])
    if want["tricky"] not in names or (want["markup"] not in names and not intervals):
        fail("slow.json: the names do not come back exactly: %s" % names)
    check_activities(doc["activities"], fail, "slow.json", doc["slow_frames"] >= 2 and doc["typical_frames"] >= 2)


def read_threads_expected(path):
    """frames and interval; threads [(name, {stack tuple: (all, best, worst)})] in walk order."""
    want = {"threads": []}
    with open(path, encoding="ascii") as f:
        for line in f:
            key, *values = line.rstrip("\n").split("\t")
            if key == "thread":
                want["threads"].append((bytes.fromhex(values[1]).decode("utf-8"), {}))
            elif key == "stack":
                names = tuple(bytes.fromhex(h).decode("utf-8") for h in values[1].split(","))
                want["threads"][int(values[0])][1][names] = tuple(int(v) for v in values[2:])
            else:
                want[key] = float(values[0])
    return want


def evented_stacks(profile, names, interval_ms, fail, title):
    """Samples per stack (names outermost first; () while none is open) of an evented profile."""
    stacks, stack, last = {}, [], profile["startValue"]

    def add(until):
        n = round((until - last) / interval_ms)
        if n > 0:
            key = tuple(stack)
            stacks[key] = stacks.get(key, 0) + n
    for e in profile["events"]:
        if e["at"] < last:
            fail("%s: event at %s before %s" % (title, e["at"], last))
        add(e["at"])
        last = e["at"]
        if e["type"] == "O":
            stack.append(names[e["frame"]])
        elif not stack or stack[-1] != names[e["frame"]]:
            fail("%s: close of %s does not match the open %s" % (title, e["frame"], stack[-1:]))
            return stacks
        else:
            stack.pop()
    if stack:
        fail("%s: %s still open" % (title, stack))
    add(profile["endValue"])
    return stacks


def check_threads(out_dir, want, fail):
    """The files with added threads against the stacks each thread played."""
    threads = want["threads"]
    scope = doc = load_strict_json(os.path.join(out_dir, "threads.speedscope.json"), fail)
    if doc is not None:
        names = [f["name"] for f in doc["shared"]["frames"]]
        if len(doc["profiles"]) != 3 * len(threads):
            fail("threads.speedscope.json: %d profiles for %d threads" % (len(doc["profiles"]), len(threads)))
        for i, profile in enumerate(doc["profiles"][:3 * len(threads)]):
            thread, stacks = threads[i // 3]
            title = (thread + ": " if i >= 3 else "") + ("all frames", "best frames", "worst frames")[i % 3]
            if not profile["name"].startswith(title + " ("):
                fail("threads.speedscope.json: profile %d is '%s', want '%s (...'" % (i, profile["name"], title))
            got = evented_stacks(profile, names, want["interval_ms"], fail, profile["name"])
            expect = {() if k == ("(idle)",) else k: v[i % 3] for k, v in stacks.items() if v[i % 3] > 0}
            if got != expect:
                fail("threads.speedscope.json: '%s' has %s, want %s" % (profile["name"], sorted(got.items()),
                                                                      sorted(expect.items())))
    doc = load_strict_json(os.path.join(out_dir, "threads.slow.json"), fail)
    if doc is not None:
        keys = ["interval_ms", "frames", "slow_frames", "typical_frames", "slow_ms", "typical_ms", "frame_times",
                "activities", "threads"]
        if list(doc) != keys:
            fail("threads.slow.json: members %s, want %s" % (list(doc), keys))
        else:
            got = [t["name"] for t in doc["threads"]]
            if got != [name for name, _ in threads[1:]]:
                fail("threads.slow.json: threads %s, want %s" % (got, [name for name, _ in threads[1:]]))
            parts = [("main", doc["activities"])] + [(t["name"], t["activities"]) for t in doc["threads"]]
            for (thread, stacks), (_, activities) in zip(threads, parts):
                expect = {n for k in stacks for n in k if k != ("(idle)",)}
                if {a["name"] for a in activities if not a.get("waiting")} != expect:
                    fail("threads.slow.json: %s has activities %s, want %s" % (
                        thread, sorted(a["name"] for a in activities), sorted(expect)))
                check_activities(activities, fail, "threads.slow.json " + thread, False)
    try:
        root = ET.parse(os.path.join(out_dir, "threads.flame.svg")).getroot()
    except ET.ParseError as e:
        fail("threads.flame.svg is not well-formed XML: %s" % e)
    else:
        groups = [g for g in root.iter(SVG + "g") if g.get("class") == "thread"]
        if len(groups) != len(threads):
            fail("threads.flame.svg: %d graphs for %d threads" % (len(groups), len(threads)))
        for g, (thread, stacks) in zip(groups, threads):
            heading = g.find(SVG + "text").text
            if not heading.startswith(thread + (" (the constructing thread): " if thread == threads[0][0] else ": ")):
                fail("threads.flame.svg: heading '%s' for thread '%s'" % (heading, thread))
            boxes = [b for b in g.iter(SVG + "g") if b.get("class") == "b"]
            samples = sum(v[0] for v in stacks.values())
            if samples == 0:
                if boxes:
                    fail("threads.flame.svg: boxes for '%s', which has no samples" % thread)
                continue
            title = boxes[0].find(SVG + "title").text if boxes else ""
            if not title.startswith("all\n%d sample" % samples):
                fail("threads.flame.svg: the root of '%s' is '%s', want %d samples" % (thread, title[:40], samples))
    got = {}
    with open(os.path.join(out_dir, "threads.diff.folded"), encoding="utf-8") as f:
        for line in f:
            stack, best, worst = line.rstrip("\n").rsplit(" ", 2)
            thread = next((name for name, _ in threads[1:] if stack.startswith(name + ";")), threads[0][0])
            if thread != threads[0][0]:
                stack = stack[len(thread) + 1:]
            got.setdefault(thread, {})[tuple(stack.split(";"))] = (float(best), float(worst))
    expect = {}
    for thread, stacks in threads:
        for k, v in stacks.items():
            expect.setdefault(thread, {})[k] = (v[1] / want["best_frames"], v[2] / want["worst_frames"])
    if got != expect:
        fail("threads.diff.folded: %s, want %s" % (sorted(got.items()), sorted(expect.items())))
    return {"threads.speedscope.json": scope} if scope is not None else {}


def main():
    test_exe, schema_path, out_dir = sys.argv[1:4]
    threads_exe = sys.argv[4] if len(sys.argv) > 4 else None
    os.makedirs(out_dir, exist_ok=True)
    run = subprocess.run([test_exe, "--gtest_filter=LibProfileWrite.ViewerFiles"],
                         env=dict(os.environ, KVN_WRITE_DIR=out_dir))
    if run.returncode != 0:
        print("%s failed with %d" % (test_exe, run.returncode))
        return 1
    problems = []
    fail = problems.append
    want = read_expected(os.path.join(out_dir, "expected.txt"))
    docs = {}
    for name in ("speedscope.json", "empty.speedscope.json"):
        with open(os.path.join(out_dir, name), encoding="utf-8") as f:
            docs[name] = json.load(f)
    check_speedscope(docs["speedscope.json"], want, fail)
    check_slow_frames(os.path.join(out_dir, "slow.json"), want, fail)
    many = dict(want, frames=40)
    check_slow_frames(os.path.join(out_dir, "slow_many.json"), many, fail, intervals=True)
    try:
        check_svg(ET.parse(os.path.join(out_dir, "flame.svg")).getroot(), want, fail)
    except ET.ParseError as e:
        fail("flame.svg is not well-formed XML: %s" % e)
    if threads_exe is not None:
        run = subprocess.run([threads_exe, "--gtest_filter=LibProfileWriteThreads.ThreadFiles"],
                             env=dict(os.environ, KVN_WRITE_DIR=out_dir))
        if run.returncode != 0:
            print("%s failed with %d" % (threads_exe, run.returncode))
            return 1
        threads_want = read_threads_expected(os.path.join(out_dir, "threads.expected"))
        docs.update(check_threads(out_dir, threads_want, fail))

    skipped = False
    try:
        import jsonschema
    except ImportError:
        print("SKIPPED: the schema check needs python3-jsonschema, which is not installed")
        skipped = True
    else:
        with open(schema_path, encoding="utf-8") as f:
            schema = json.load(f)
        for name, doc in docs.items():
            for error in jsonschema.Draft7Validator(schema).iter_errors(doc):
                fail("%s: %s at %s" % (name, error.message, list(error.absolute_path)))
    for p in problems:
        print("FAILED: " + p)
    if problems:
        return 1
    print("the viewer files read back as written (%s)" % out_dir)
    return 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())

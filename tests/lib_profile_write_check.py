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
activities ranked by the self difference. Exits with 77 (skipped) when only the schema check could not
run, for want of the jsonschema module.

Usage: lib_profile_write_check.py TEST_EXE SCHEMA OUT_DIR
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


def check_slow_frames(path, want, fail, intervals=False):
    with open(path, encoding="utf-8") as f:
        try:
            doc = json.load(f, parse_constant=reject_constant)
        except ValueError as e:
            fail("slow.json: %s" % e)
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
    keys = ["interval_ms", "frames", "slow_frames", "typical_frames", "slow_ms", "typical_ms", "activities"]
    if list(doc) != keys:
        fail("slow.json: members %s, want %s" % (list(doc), keys))
        return
    if doc["frames"] != want["frames"] or doc["interval_ms"] != want["interval_ms"]:
        fail("slow.json: %s frames at %s ms, want %s at %s" % (doc["frames"], doc["interval_ms"], want["frames"],
                                                             want["interval_ms"]))
    if not 1 <= doc["slow_frames"] <= doc["frames"] or doc["typical_frames"] > doc["frames"]:
        fail("slow.json: %s slow and %s typical frames of %s" % (doc["slow_frames"], doc["typical_frames"],
                                                                 doc["frames"]))
    names = [a["name"] for a in doc["activities"]]
    if intervals and (names[0] != "Load 42" or doc["activities"][0]["self"]["ci95"] is None):
        fail("slow.json: want 'Load 42' first, with an interval: %s" % doc["activities"][0])
    if want["tricky"] not in names or (want["markup"] not in names and not intervals) or len(set(names)) != len(names):
        fail("slow.json: the names do not come back exactly, once each: %s" % names)
    diffs = []
    for a in doc["activities"]:
        for kind in ("self", "total"):
            fig = a[kind]
            if list(fig) != ["slow_ms", "typical_ms", "diff_ms", "ci95"]:
                fail("slow.json: %s %s has members %s" % (a["name"], kind, list(fig)))
                continue
            if abs(fig["diff_ms"] - (fig["slow_ms"] - fig["typical_ms"])) > 1e-12:
                fail("slow.json: %s %s: diff_ms is not slow_ms - typical_ms" % (a["name"], kind))
            ci = fig["ci95"]
            if ci is not None and not (len(ci) == 2 and ci[0] <= fig["diff_ms"] <= ci[1]):
                fail("slow.json: %s %s: interval %s does not hold its difference" % (a["name"], kind, ci))
            if ci is None and doc["slow_frames"] >= 2 and doc["typical_frames"] >= 2:
                fail("slow.json: %s %s: no interval with two frames in each class" % (a["name"], kind))
        diffs.append(a["self"]["diff_ms"])
    if diffs != sorted(diffs, reverse=True):
        fail("slow.json: activities not ranked by the self difference: %s" % diffs)


def main():
    test_exe, schema_path, out_dir = sys.argv[1:4]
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

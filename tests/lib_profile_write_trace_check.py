#!/usr/bin/env python3
"""Reads back the timeline files of the profile library's trace writer.

Checks each file against the trace event format's rules as the writer
promises them: strict JSON (no NaN or infinity) of the object form
{"traceEvents": [...], "displayTimeUnit": "ms"}; one process; metadata
naming every track; on each track complete ("X") slices in whole
microseconds that nest strictly; a frames track (tid 1) of contiguous
frames whose counter ("C") has one value per frame, equal to its length,
and whose slowest tenth is marked slow. Then:

- the test LibProfileWriteTrace.TraceFiles of lib_profile_write_trace_test
  writes the trace of three threads in lockstep (hostile names, a stack 300
  deep) and what it must hold: frame lengths, and per thread and activity
  the microseconds its slices add up to, up to a microsecond per slice;
- with DEMO, a one-second run of the demo with --trace: per thread and
  activity, the samples its slices stand for (each slice over its frame's
  time per sample) are the All counts of that thread's report, and the
  frames track has the report's frames and time.

Usage: lib_profile_write_trace_check.py TEST_EXE OUT_DIR [DEMO]
"""
import bisect
import json
import math
import os
import re
import subprocess
import sys


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def load_strict(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_constant=reject_constant)


def check_trace(doc, fail, what):
    """Checks the format's rules; returns (frames, threads): frames a list of
    (ts, dur, length_ms, samples, slow), threads {name: [slices]}, each slice
    (ts, dur, name, outer) with outer false when a slice of the same name
    encloses it."""
    if set(doc) != {"traceEvents", "displayTimeUnit"} or doc["displayTimeUnit"] != "ms":
        fail("%s: want the object form with displayTimeUnit ms, got keys %s" % (what, sorted(doc)))
    names, sort_index, slices, counters = {}, {}, {}, []
    for e in doc["traceEvents"]:
        if e.get("pid") != 1 or not isinstance(e.get("tid"), int):
            fail("%s: an event outside process 1 or without a whole tid: %s" % (what, e))
            continue
        ph, tid = e["ph"], e["tid"]
        if ph == "M":
            if e["name"] == "thread_name":
                names[tid] = e["args"]["name"]
            elif e["name"] == "thread_sort_index":
                sort_index[tid] = e["args"]["sort_index"]
            elif e["name"] != "process_name":
                fail("%s: unknown metadata %s" % (what, e))
        elif ph == "X":
            if not all(isinstance(e[k], int) and e[k] >= 0 for k in ("ts", "dur")):
                fail("%s: a slice without whole microseconds: %s" % (what, e))
            slices.setdefault(tid, []).append(e)
        elif ph == "C":
            counters.append(e)
        else:
            fail("%s: an event of phase %s" % (what, ph))
    for tid in slices:
        if tid not in names:
            fail("%s: track %d has slices but no name" % (what, tid))
    if names.get(1) != "frames" or sort_index.get(1) != 0:
        fail("%s: track 1 is not the frames track, first" % what)
    if sorted(sort_index.values()) != list(range(len(sort_index))):
        fail("%s: the tracks' sort indexes are not 0, 1, 2 ...: %s" % (what, sort_index))

    # Strict nesting on every track, in start order, parents first.
    threads = {}
    for tid, evs in slices.items():
        evs = sorted(evs, key=lambda e: (e["ts"], -e["dur"]))
        stack, out = [], []
        for e in evs:
            while stack and stack[-1]["ts"] + stack[-1]["dur"] <= e["ts"]:
                stack.pop()
            if stack and e["ts"] + e["dur"] > stack[-1]["ts"] + stack[-1]["dur"]:
                fail("%s: track %s: %s overlaps %s without nesting" % (what, names.get(tid), e, stack[-1]))
            out.append((e["ts"], e["dur"], e["name"], all(p["name"] != e["name"] for p in stack)))
            stack.append(e)
        if tid != 1:
            threads[names.get(tid)] = out

    frames = []
    end = 0
    for e in sorted(slices.get(1, []), key=lambda e: e["ts"]):
        a = e["args"]
        if e["ts"] != end:
            fail("%s: frame %s starts at %d, not where the one before ended (%d)" % (what, a["index"], e["ts"], end))
        end = e["ts"] + e["dur"]
        if a["index"] != len(frames) or not math.isfinite(a["length_ms"]) or a["samples"] < 1:
            fail("%s: frame args out of order or not finite: %s" % (what, e))
        if abs(a["length_ms"] * 1000 - e["dur"]) > 1.0005:
            fail("%s: frame %d lasts %d us, its length is %s ms" % (what, a["index"], e["dur"], a["length_ms"]))
        if a["slow"] != e["name"].endswith(", slow"):
            fail("%s: frame %d's name and slow mark disagree: %s" % (what, a["index"], e))
        frames.append((e["ts"], e["dur"], a["length_ms"], a["samples"], a["slow"]))
    if [(c["ts"], c["args"]["ms"]) for c in counters] != [(f[0], f[2]) for f in frames]:
        fail("%s: the frame-time counter is not one value per frame, its length, at its start" % what)
    n = len(frames)
    slow = [f for f in frames if f[4]]
    if len(slow) != (n + 9) // 10 or (slow and any(f[2] > min(s[2] for s in slow) for f in frames if not f[4])):
        fail("%s: the frames marked slow are not the slowest tenth" % what)
    return frames, threads


def outer_totals(slices):
    """Each activity's time: its slices that no slice of its name encloses."""
    out = {}
    for ts, dur, name, outer in slices:
        if outer:
            out[name] = out.get(name, 0) + dur
    return out


def check_test_file(out_dir, fail):
    doc = load_strict(os.path.join(out_dir, "threads.trace.json"))
    frames, threads = check_trace(doc, fail, "threads.trace.json")
    want_frames, want = [], []
    with open(os.path.join(out_dir, "threads.trace.expected"), encoding="utf-8") as f:
        for line in f:
            key, *values = line.rstrip("\n").split("\t")
            if key == "frame":
                want_frames.append(float(values[0]))
            elif key == "thread":
                want.append((bytes.fromhex(values[0]).decode("utf-8"), {}))
            else:
                want[-1][1][bytes.fromhex(values[0]).decode("utf-8")] = float(values[1])
    at = 0.0
    for i, (ts, dur, *_rest) in enumerate(frames):
        if ts != round(at) or ts + dur != round(at + want_frames[i]):
            fail("threads.trace.json: frame %d is [%d, +%d], want [%s, +%s]" % (i, ts, dur, at, want_frames[i]))
        at += want_frames[i]
    if len(frames) != len(want_frames):
        fail("threads.trace.json: %d frames, want %d" % (len(frames), len(want_frames)))
    if set(threads) != {n for n, _ in want}:
        fail("threads.trace.json: tracks %s, want %s" % (list(threads), [n for n, _ in want]))
    for name, acts in want:
        got = outer_totals(threads.get(name, []))
        if set(got) != set(acts):
            fail("threads.trace.json: %r has activities %s, want %s" % (name, sorted(got), sorted(acts)))
            continue
        for act, us in acts.items():
            cnt = sum(1 for s in threads[name] if s[2] == act)
            if abs(got[act] - us) > cnt:
                fail("threads.trace.json: %r: %r adds up to %d us, want %.3f" % (name, act, got[act], us))


def read_reports(out):
    """Per thread of the demo's report, in order: its frame count, its
    average frame time in ms and the All count of each activity."""
    reports = [["main", None, None, {}]]
    for line in out.splitlines():
        m = re.match(r"app/player/player\.profile_thread Profile: Thread (.*)$", line)
        if m:
            reports.append([m.group(1), None, None, {}])
            continue
        # FrmCnt: best, all, worst.
        m = re.match(r"app/player/player\.profile_tot Profile: FrmCnt: +\d+ +(\d+) .* AvgTime: ([0-9.]+)ms", line)
        if m:
            reports[-1][1], reports[-1][2] = int(m.group(1)), float(m.group(2))
            continue
        m = re.match(r"app/player/player\.profile_entry Profile: .* All: +(\d+) .* '' '(.+)'$", line)
        if m:
            reports[-1][3][m.group(2)] = int(m.group(1))
    return reports


def check_demo(demo, out_dir, fail):
    path = os.path.join(out_dir, "demo.trace.json")
    run = subprocess.run([demo, "--seconds", "1", "--trace", path], capture_output=True, text=True)
    if run.returncode != 0:
        fail("the demo failed with %d: %s" % (run.returncode, run.stderr))
        return
    frames, threads = check_trace(load_strict(path), fail, "demo.trace.json")
    starts = [f[0] for f in frames]
    for name, frame_cnt, avg_ms, counts in read_reports(run.stdout):
        if name == "main":
            if frame_cnt != len(frames):
                fail("demo.trace.json: %d frames, the report %d" % (len(frames), frame_cnt))
            total_ms = sum(f[1] for f in frames) / 1000.0
            if abs(total_ms - frame_cnt * avg_ms) > 0.0001 * frame_cnt + 0.001 * len(frames):
                fail("demo.trace.json: frames take %.3f ms, the report %d x %.4f ms" % (total_ms, frame_cnt, avg_ms))
        got = {}
        for ts, dur, act, outer in threads.get(name, []):
            if not outer:
                continue
            f = frames[bisect.bisect_right(starts, ts) - 1]
            got[act] = got.get(act, 0) + round(dur / (f[2] * 1000.0 / f[3]))
        if got != counts:
            fail("demo.trace.json: %s's slices stand for %s samples, its report counts %s" %
                 (name, sorted(got.items()), sorted(counts.items())))
    print("demo trace: %d frames, %d bytes, %.0f bytes per frame, tracks %s" %
          (len(frames), os.path.getsize(path), os.path.getsize(path) / max(len(frames), 1), ", ".join(sorted(threads))))


def main():
    test_exe, out_dir = sys.argv[1:3]
    demo = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(out_dir, exist_ok=True)
    run = subprocess.run([test_exe, "--gtest_filter=LibProfileWriteTrace.TraceFiles"],
                         env=dict(os.environ, KVN_WRITE_DIR=out_dir))
    if run.returncode != 0:
        print("%s failed with %d" % (test_exe, run.returncode))
        return 1
    problems = []
    fail = problems.append
    check_test_file(out_dir, fail)
    if demo is not None:
        check_demo(demo, out_dir, fail)
    for p in problems:
        print("FAILED: " + p)
    if problems:
        return 1
    print("the timeline files read back as written (%s)" % out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())

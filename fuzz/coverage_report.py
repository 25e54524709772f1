#!/usr/bin/env python3
"""Prints what fuzz/coverage.sh measured: per target the runs, the line
coverage of the files it exists to test (or of the named functions in them)
and the guard paths it did not reach, from llvm-cov's JSON export.

Goals file (fuzz/coverage-goals.txt), one entry a line, fields split at " | ":
  target | file  | path [| function ...]
  target | guard | name | path | marker [>> marker ...]
A marker is a regular expression; the guard's line is the first line that
matches the last marker after the lines matched by the ones before it. A
guard is reached when the code its line starts (the last region beginning on
the line, else the region the line lies in) ran at least once.

Usage: coverage_report.py ROOT WORKDIR GOALS TARGET...
"""
import bisect
import json
import os
import re
import sys

GOAL = 85.0


def read_goals(path):
    goals = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            fields = [x.strip() for x in line.split(" | ")]
            target, kind = fields[0], fields[1]
            entry = goals.setdefault(target, {"files": [], "guards": []})
            if kind == "file":
                entry["files"].append((fields[2], fields[3].split() if len(fields) > 3 else []))
            elif kind == "guard":
                entry["guards"].append((fields[2], fields[3], fields[4]))
            else:
                raise SystemExit("%s: unknown kind %r" % (path, kind))
    return goals


class FileCoverage:
    """Line counts of one source file, computed as llvm-cov computes them."""

    def __init__(self, segments):
        self.segments = segments  # [line, col, count, hasCount, isRegionEntry, isGap]
        self.lines = [s[0] for s in segments]

    @staticmethod
    def _starts_region(s):
        return s[3] and s[4] and not s[5]

    def _line(self, line):
        lo = bisect.bisect_left(self.lines, line)
        hi = bisect.bisect_right(self.lines, line)
        on_line = self.segments[lo:hi]
        wrapped = self.segments[lo - 1] if lo > 0 else None
        return on_line, wrapped

    def line_stats(self, line):
        """(mapped, count) of one line."""
        on_line, wrapped = self._line(line)
        starts = [s for s in on_line if self._starts_region(s)]
        skipped = bool(on_line) and not on_line[0][3] and on_line[0][4]
        mapped = not skipped and ((wrapped is not None and wrapped[3]) or bool(starts))
        if not mapped:
            return False, 0
        count = wrapped[2] if wrapped is not None else 0
        for s in starts:
            count = max(count, s[2])
        return True, count

    def entered(self, line):
        """Count of the code the line starts: its last region, else the enclosing one."""
        on_line, wrapped = self._line(line)
        starts = [s for s in on_line if self._starts_region(s)]
        if starts:
            return starts[-1][2]
        return wrapped[2] if wrapped is not None and wrapped[3] else 0

    def summary(self, first, last):
        mapped = covered = 0
        for line in range(first, last + 1):
            m, c = self.line_stats(line)
            mapped += m
            covered += m and c > 0
        return mapped, covered


def function_range(functions, path, name):
    """Line span of the named function (any overload) in path, or None."""
    pattern = re.compile(r"%d%s" % (len(name), re.escape(name)))
    first, last = None, None
    for fn in functions:
        if not fn["filenames"] or not fn["filenames"][0].endswith("/" + path):
            continue
        if not pattern.search(fn["name"]) and fn["name"].split(":")[-1] != name:
            continue
        for r in fn["regions"]:
            if r[5] != 0:
                continue
            first = r[0] if first is None else min(first, r[0])
            last = r[2] if last is None else max(last, r[2])
    return None if first is None else (first, last)


def marker_line(source, markers):
    at = 0
    for marker in markers.split(">>"):
        rx = re.compile(marker.strip())
        while at < len(source) and not rx.search(source[at]):
            at += 1
        if at == len(source):
            return None
        at += 1
    return at


def fuzz_stats(log):
    stats = {}
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            for line in f:
                m = re.match(r"stat::(\w+):\s+(\d+)", line)
                if m:
                    stats[m.group(1)] = int(m.group(2))
    return stats


def report(root, workdir, goals, target):
    work = os.path.join(workdir, target)
    print("== %s" % target)
    stats = fuzz_stats(os.path.join(work, "fuzz.log"))
    corpus = os.path.join(work, "corpus")
    size = len(os.listdir(corpus)) if os.path.isdir(corpus) else 0
    print("   runs %d, %d/s, corpus %d" % (stats.get("number_of_executed_units", 0),
                                          stats.get("average_exec_per_sec", 0), size))
    artifacts = os.path.join(work, "artifacts")
    found = sorted(os.listdir(artifacts)) if os.path.isdir(artifacts) else []
    # A slow input costs far more than its size: a finding like a crash or a
    # timeout, though the run went on after it. The replay's own artifacts
    # ("replay-") are listed below.
    findings = [a for a in found if not a.startswith("replay-")]
    for a in findings:
        kind = "FINDING (slow input)" if a.startswith("slow-unit-") else "FINDING"
        print("   %s %s" % (kind, os.path.join(artifacts, a)))
    # An input of the grown corpus that fails, or is slow, on its own when replayed.
    replay = os.path.join(work, "replay.log")
    if os.path.exists(replay):
        with open(replay, errors="replace") as f:
            for line in f:
                m = re.search(r"Test unit written to (\S+)", line)
                if m:
                    findings.append(m.group(1))
                    slow = "slow-unit-" in os.path.basename(m.group(1))
                    print("   FINDING (replay%s) %s" % (", slow input" if slow else "", m.group(1)))
    entry = goals.get(target)
    if not entry:
        print("   no goals listed")
        return [], findings
    try:
        with open(os.path.join(work, "cov.json")) as f:
            data = json.load(f)["data"][0]
    except (OSError, ValueError, KeyError, IndexError):
        print("   no coverage data")
        return [(target, "-", 0.0)], findings
    files = {}
    for fd in data["files"]:
        files[os.path.relpath(fd["filename"], root)] = fd
    rows = []
    for path, functions in entry["files"]:
        fd = files.get(path)
        if fd is None:
            print("   %6s  %s (never loaded)" % ("-", path))
            rows.append((target, path, 0.0))
            continue
        cov = FileCoverage(fd["segments"])
        if functions:
            mapped = covered = 0
            for name in functions:
                span = function_range(data["functions"], path, name)
                if span is None:
                    print("   function %s not found in %s" % (name, path))
                    continue
                m, c = cov.summary(*span)
                mapped += m
                covered += c
            label = "%s (%s)" % (path, " ".join(functions))
        else:
            mapped = fd["summary"]["lines"]["count"]
            covered = fd["summary"]["lines"]["covered"]
            label = path
        pct = 100.0 * covered / mapped if mapped else 0.0
        rows.append((target, label, pct))
        flag = "" if pct >= GOAL else "  < %.0f%%" % GOAL
        print("   %5.1f%%  %s  (%d/%d lines)%s" % (pct, label, covered, mapped, flag))
    missed = []
    for name, path, markers in entry["guards"]:
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                source = f.read().split("\n")
        except OSError:
            source = []
        line = marker_line(source, markers)
        if line is None:
            missed.append("%s: marker not found in %s" % (name, path))
            continue
        fd = files.get(path)
        count = FileCoverage(fd["segments"]).entered(line) if fd else 0
        if count == 0:
            missed.append("%s (%s:%d)" % (name, path, line))
    reached = len(entry["guards"]) - len(missed)
    print("   guards reached %d/%d" % (reached, len(entry["guards"])))
    for m in missed:
        print("     not reached: %s" % m)
    return rows, findings


def main():
    root, workdir, goals_path = sys.argv[1:4]
    goals = read_goals(goals_path)
    low, findings = [], []
    for target in sys.argv[4:]:
        rows, found = report(root, workdir, goals, target)
        low += [r for r in rows if r[2] < GOAL]
        findings += found
    print("== %d file(s) under %.0f%%, %d finding(s)" % (len(low), GOAL, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())

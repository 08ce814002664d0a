#!/usr/bin/python3
"""The cache key of each clang-tidy run of scripts/static-analysis.sh: a hash of the run's
compile command, the check configuration (.clang-tidy, the run's extra options, clang-tidy's
version) and the content of the source and of every file it includes, as clang's dependency
list (-M) gives them. A run whose key is unchanged has the same findings, so a second analysis
after a one-file change re-analyses that file and what includes it.

Usage: tidy_cache_keys.py OUT JOBS CONFIG_HASH < "db file" lines; prints "db file key" lines
in the same order ("-" as the key when clang cannot list the dependencies: that run is never
reused).
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
from multiprocessing import Pool

OUT = sys.argv[1]
_databases = {}
_file_hashes = {}


def database(db):
    if db not in _databases:
        with open(os.path.join(OUT, db, "compile_commands.json")) as f:
            _databases[db] = {e["file"]: e for e in json.load(f)}
    return _databases[db]


def file_hash(path):
    if path not in _file_hashes:
        try:
            with open(path, "rb") as f:
                _file_hashes[path] = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            _file_hashes[path] = "missing"
    return _file_hashes[path]


def dependencies(entry):
    """Every file the source reads, by clang's -M with the build's own command; None on failure."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    cmd, skip = ["clang" if entry["file"].endswith(".c") else "clang++"], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and a != entry["file"]:
            cmd.append(a)
    run = subprocess.run(cmd + ["-M", "-MF", "-", "-MT", "x", entry["file"]],
                         cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    # "x: a.cpp b.h \<newline> c.h": paths with spaces do not occur in this tree
    listed = run.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    return sorted({os.path.normpath(os.path.join(entry["directory"], p)) for p in listed})


def key(job):
    db, path = job
    entry = database(db).get(path)
    if entry is None:
        return "-"
    deps = dependencies(entry)
    if deps is None:
        return "-"
    h = hashlib.sha256()
    h.update(sys.argv[3].encode())
    h.update(db.encode())
    h.update(json.dumps([entry["directory"], entry.get("command"), entry.get("arguments")])
             .encode())
    for d in deps:
        h.update(f"\0{d}\0{file_hash(d)}".encode())
    return h.hexdigest()


def main():
    jobs = [tuple(line.split(" ", 1)) for line in sys.stdin.read().splitlines() if line]
    with Pool(int(sys.argv[2])) as pool:
        keys = pool.map(key, jobs, chunksize=4)
    for (db, path), k in zip(jobs, keys):
        print(db, path, k)


if __name__ == "__main__":
    main()

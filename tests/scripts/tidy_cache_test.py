#!/usr/bin/python3
"""scripts/tidy_cache_keys.py on a two-source tree: a clang-tidy run's key changes exactly when
its source, a header it includes, its compile command or the check configuration changes."""
import json
import os
import subprocess
import sys
import tempfile

KEYS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "scripts", "tidy_cache_keys.py")


def keys(out, config="config-1"):
    jobs = "".join(f"host {out}/src/{f}\n" for f in ("a.cpp", "b.cpp", "c.c"))
    r = subprocess.run([sys.executable, KEYS, out, "2", config], input=jobs, text=True,
                       capture_output=True, check=True)
    return {os.path.basename(line.split()[1]): line.split()[2] for line in r.stdout.splitlines()}


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as out:
        src = os.path.join(out, "src")
        os.makedirs(os.path.join(out, "host"))
        os.makedirs(os.path.join(src, "inc"))
        write(f"{src}/inc/shared.h", "#pragma once\nint shared();\n")
        write(f"{src}/inc/own.h", "#pragma once\nint own();\n")
        write(f"{src}/a.cpp", '#include "shared.h"\n#include "own.h"\nint a() { return own(); }\n')
        write(f"{src}/b.cpp", '#include "shared.h"\nint b() { return shared(); }\n')
        write(f"{src}/c.c", "int c(void) { return 0; }\n")

        def database(flag):
            write(f"{out}/host/compile_commands.json", json.dumps([
                {"directory": src, "file": f"{src}/{f}",
                 "command": f"/usr/bin/c++ {flag} -I{src}/inc -c {src}/{f} -o {f}.o"}
                for f in ("a.cpp", "b.cpp", "c.c")]))

        database("-O2")
        first = keys(out)
        rows = []  # (what changed, the sources whose key must change)
        rows.append(("nothing", lambda: None, set()))
        rows.append(("a comment in a header only a.cpp includes",
                     lambda: write(f"{src}/inc/own.h", "#pragma once\n// NOLINT here\nint own();\n"),
                     {"a.cpp"}))
        rows.append(("a header both include",
                     lambda: write(f"{src}/inc/shared.h", "#pragma once\nint shared(int);\n"),
                     {"a.cpp", "b.cpp"}))
        rows.append(("the C source", lambda: write(f"{src}/c.c", "int c(void) { return 1; }\n"),
                     {"c.c"}))
        rows.append(("every compile command", lambda: database("-O1"),
                     {"a.cpp", "b.cpp", "c.c"}))
        before = first
        for what, change, expected in rows:
            change()
            now = keys(out)
            changed = {f for f in now if now[f] != before[f]}
            if changed != expected:
                failures.append(f"{what}: keys of {sorted(changed)} changed, "
                                f"expected {sorted(expected)}")
            if "-" in now.values():
                failures.append(f"{what}: a source without a key: {now}")
            before = now
        if set(keys(out, "config-2").values()) & set(before.values()):
            failures.append("another check configuration keeps a key")
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

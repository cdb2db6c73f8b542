#!/usr/bin/env python3
"""Lays out the public header set of the installed package.

Usage: stage-headers.py SOURCE_DIR GENERATED_DIR OUT_DIR STAMP

Starts from include/dorv/dorv.h and follows its includes: every header of the source tree it
reaches is copied to OUT_DIR/dorv/<path in the tree>, with its project includes ("engine/x.h")
turned into <dorv/engine/x.h>, so that an application needs only -I PREFIX/include and nothing
reaches outside the prefix. Headers made by the build (version.h) come from GENERATED_DIR/dorv.
"""
import pathlib
import re
import shutil
import sys

QUOTED = re.compile(r'^(\s*#\s*include\s+)"([^"]+)"(.*)$')
PUBLIC = re.compile(r'^\s*#\s*include\s+<dorv/([^>]+)>')


def main():
    source, generated, out, stamp = (pathlib.Path(a) for a in sys.argv[1:5])
    target = out / "dorv"
    if target.exists():
        shutil.rmtree(target)  # a header no longer reached must not stay behind
    todo = ["dorv.h"]
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for candidate in (source / "include" / "dorv" / name, generated / "dorv" / name, source / name):
            if candidate.is_file():
                break
        else:
            sys.exit(f"stage-headers: {name} is included but not found")
        lines = []
        for line in candidate.read_text(encoding="utf-8").splitlines():
            quoted = QUOTED.match(line)
            if quoted:
                included = quoted.group(2)
                if not (source / included).is_file():
                    # A header beside its includer.
                    included = (pathlib.PurePosixPath(name).parent / included).as_posix()
                todo.append(included)
                line = f"{quoted.group(1)}<dorv/{included}>{quoted.group(3)}"
            else:
                public = PUBLIC.match(line)
                if public:
                    todo.append(public.group(1))
            lines.append(line)
        written = target / name
        written.parent.mkdir(parents=True, exist_ok=True)
        written.write_text("\n".join(lines) + "\n", encoding="utf-8")
    stamp.write_text("\n".join(sorted(seen)) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()

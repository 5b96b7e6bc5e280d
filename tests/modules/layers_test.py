#!/usr/bin/env python3
"""The modules form layers: each library links only modules declared before it in
src/CMakeLists.txt (so the links have no cycle and no arrow up), and every include a source of
src/ makes of another module follows the links. The build refuses an include of a module whose
headers are not on the path; this checks the links themselves.

Usage: layers_test.py SOURCE_ROOT
"""
import pathlib
import re
import sys


def main(root: pathlib.Path) -> int:
    src = root / "src"
    order = re.findall(r"^\s*add_subdirectory\((\w+)\)", (src / "CMakeLists.txt").read_text(),
                       re.M)
    rank = {module: i for i, module in enumerate(order)}
    links = {}  # module -> modules its library links
    for module in order:
        text = (src / module / "CMakeLists.txt").read_text()
        deps = set()
        for call in re.finditer(r"belvoran_library\((.*?)\)", text, re.S):
            deps.update(re.findall(r"belvoran_(\w+)", call.group(1).split("DEPS", 1)[1])
                        if "DEPS" in call.group(1) else [])
        links[module] = deps & set(order)

    faults = []
    for module, deps in links.items():
        for dep in sorted(deps):
            if rank[dep] >= rank[module]:
                faults.append(f"{module} links {dep}, which is not below it")

    def reach(module, seen):
        for dep in links[module]:
            if dep not in seen:
                seen.add(dep)
                reach(dep, seen)
        return seen

    for module in order:
        allowed = reach(module, {module})
        for path in sorted((src / module).rglob("*.[ch]pp")):
            for included in re.findall(r'^#include "(\w+)/', path.read_text(), re.M):
                if included in rank and included not in allowed:
                    faults.append(f"{path.relative_to(root)} includes {included}, "
                                  f"which {module} does not link")
    for fault in faults:
        print(fault)
    print(f"{len(order)} modules in layers: " + " < ".join(order) if not faults else
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))

#!/usr/bin/env python3
"""Lists the include cycles among the files of a folder, a .h and its .cpp counted as one unit.

    tools/include_cycles.py [FOLDER]      (default: engine; run from the repository root)

Prints each cycle with the includes that close it; exits 1 when there is one.
"""
import os
import re
import sys

root = sys.argv[1].rstrip("/") if len(sys.argv) > 1 else "engine"
edges = {}
for folder, _, files in os.walk(root):
    for name in files:
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.join(folder, name)
        unit = os.path.splitext(path)[0]
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'#include "(%s/[^"]+)\.h"' % re.escape(root), line)
                if m and m.group(1) != unit:
                    edges.setdefault(unit, set()).add(m.group(1))

# Tarjan's strongly connected components, iteratively.
index, low, on_stack, stack, cycles = {}, {}, set(), [], []
for start in sorted(edges):
    if start in index:
        continue
    work = [(start, iter(sorted(edges.get(start, ()))))]
    index[start] = low[start] = len(index)
    stack.append(start)
    on_stack.add(start)
    while work:
        unit, children = work[-1]
        child = next(children, None)
        if child is not None:
            if child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(edges.get(child, ())))))
            elif child in on_stack:
                low[unit] = min(low[unit], index[child])
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[unit])
        if low[unit] == index[unit]:
            component = []
            while True:
                u = stack.pop()
                on_stack.discard(u)
                component.append(u)
                if u == unit:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

for component in cycles:
    print("cycle: " + ", ".join(component))
    for a in component:
        for b in sorted(edges.get(a, ())):
            if b in component:
                print("  %s -> %s" % (a, b))
print("%d include cycle(s) in %s/" % (len(cycles), root))
sys.exit(1 if cycles else 0)

#!/usr/bin/env python3
"""Checks the include graph of server/ and web/: every unit (x.h with x.cpp) sits in a layer, no
unit includes one of a higher layer, and no units include each other, directly or around a loop.
Prints the graph with --graph. Exits 1 on a violation, 2 on a unit that no layer names."""
import pathlib
import re
import sys

# Low to high. A unit may include units of its own layer or below; a whole folder is named "dir/*".
LAYERS = [
    ("base", ["web/result", "web/unique_fd", "web/text", "web/pool", "web/worker_pool"]),
    ("text formats", ["web/log", "web/url", "web/http_date", "web/status", "web/flags",
                      "web/lower_case", "web/port"]),
    ("request, files and bodies", ["web/request", "web/http_parser", "web/chunked_body", "web/body_drain",
                                   "web/conditional", "web/ranges", "web/mime", "web/sniff",
                                   "web/file_tree", "web/body", "web/page_cache", "web/read_ahead"]),
    ("rendering", ["web/listing"]),
    ("answers", ["web/response", "web/handler", "web/answers"]),
    ("wire", ["web/framing", "web/socket", "web/uring", "web/body_sender", "web/listener", "web/outgoing",
              "web/notify"]),
    ("handlers", ["web/file_server", "web/router"]),
    ("exchange", ["web/connection", "web/serving_context"]),
    ("loops", ["web/event_loop", "web/accept_loop"]),
    ("service", ["web/upgrade", "web/service"]),
    ("server", ["server/*"]),
]

# Files that belong to another unit: the generated table is part of lower_case.
PART_OF = {"web/lower_case_table": "web/lower_case"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(unit):
    for index, (_, units) in enumerate(LAYERS):
        for name in units:
            if name == unit or (name.endswith("/*") and unit.startswith(name[:-1])):
                return index
    return None


def read_graph(root):
    graph = {}
    for folder in ("server", "web"):
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            unit = PART_OF.get(f"{folder}/{path.stem}", f"{folder}/{path.stem}")
            targets = graph.setdefault(unit, set())
            for included in INCLUDE.findall(path.read_text()):
                target = str(pathlib.PurePosixPath(included).with_suffix(""))
                target = PART_OF.get(target, target)
                if target != unit and target.split("/")[0] in ("server", "web"):
                    targets.add(target)
    return graph


def find_cycles(graph):
    """The groups of units that reach each other through includes (Tarjan's components)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for target in sorted(graph.get(unit, ())):
            if target not in graph:
                continue
            if target not in index:
                visit(target)
                low[unit] = min(low[unit], low[target])
            elif target in on_stack:
                low[unit] = min(low[unit], index[target])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return groups


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    graph = read_graph(root)
    unplaced = sorted(unit for unit in graph if layer_of(unit) is None)
    if unplaced:
        print("units that no layer names (add them to LAYERS in scripts/check-layers.py):",
              " ".join(unplaced))
        return 2
    if "--graph" in sys.argv:
        for index, (name, _) in enumerate(LAYERS):
            units = sorted(unit for unit in graph if layer_of(unit) == index)
            print(f"{index} {name}:")
            for unit in units:
                print(f"    {unit} -> {' '.join(sorted(graph[unit])) or '-'}")
    failed = False
    for unit in sorted(graph):
        for target in sorted(graph[unit]):
            if target not in graph:
                continue
            if layer_of(target) > layer_of(unit):
                print(f"upward include: {unit} (layer {LAYERS[layer_of(unit)][0]}) includes "
                      f"{target} (layer {LAYERS[layer_of(target)][0]})")
                failed = True
    for group in find_cycles(graph):
        print("include cycle among: " + " ".join(group))
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when libraries of the build need each other, naming each cycle.

check_library_cycles.py GRAPH

GRAPH holds one line per library target: its name, a colon and the targets
it links (direct links, PRIVATE ones included, separated by blanks). Links
to anything that has no line of its own (system libraries, imported
targets) are left out of the graph.
"""

import re
import sys

# The names the build gives library targets; anything else on the left of a
# line (a marker that would leave links out, say) is refused.
TARGET_NAME = re.compile(r"[A-Za-z0-9_.+-]+")


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            name, sep, links = line.partition(":")
            name = name.strip()
            if not sep or not TARGET_NAME.fullmatch(name):
                raise ValueError(f"{path}:{number}: not 'target: links': {line!r}")
            graph.setdefault(name, []).extend(links.split())
    for name in graph:
        graph[name] = sorted({link for link in graph[name] if link in graph})
    return graph


def strongly_connected(graph):
    """Tarjan's components, without recursion (the graph may be deep)."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    components = []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, links = work[-1]
            advanced = False
            for link in links:
                if link not in index:
                    index[link] = low[link] = counter
                    counter += 1
                    stack.append(link)
                    on_stack.add(link)
                    work.append((link, iter(graph[link])))
                    advanced = True
                    break
                if link in on_stack:
                    low[node] = min(low[node], index[link])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1 or node in graph[node]:
                    components.append(sorted(component))
    return components


def cycle_path(graph, members):
    """One closed path through the component, from its first member."""
    inside = set(members)
    start = members[0]
    # Breadth-first from the start back to itself, inside the component.
    previous = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for link in graph[node]:
                if link not in inside:
                    continue
                if link == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return [start] + list(reversed(path[:-1])) + [start]
                if link not in previous:
                    previous[link] = node
                    following.append(link)
        frontier = following
    return [start, start]


def main(argv):
    if len(argv) != 2:
        print("usage: check_library_cycles.py GRAPH", file=sys.stderr)
        return 2
    try:
        graph = read_graph(argv[1])
    except (OSError, ValueError) as error:
        print(f"check_library_cycles: {error}", file=sys.stderr)
        return 2
    components = strongly_connected(graph)
    for members in components:
        print("library cycle: " + " -> ".join(cycle_path(graph, members)) +
              f" (libraries that need each other: {', '.join(members)})")
    if components:
        print(f"{len(components)} library cycle(s) among {len(graph)} libraries")
        return 1
    print(f"no library cycle among {len(graph)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

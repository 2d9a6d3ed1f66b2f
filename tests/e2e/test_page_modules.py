"""The page's module graph, read from the import lines of ui/**/*.js: every import names a file and
names it exports, no module reaches itself through its imports, and the groups keep their order
(core imports only core; the lists only core; nothing below the entry imports start-up)."""
import pathlib
import re

import pytest

UI = pathlib.Path(__file__).resolve().parents[2] / "ui"

# `import … from '…'` and `export … from '…'`, over several lines when the names are wrapped.
FROM = re.compile(r"^(import|export)\s+([^;]*?)\s+from\s+'([^']+)';", re.M | re.S)
NAMES = re.compile(r"\{([^}]*)\}")
EXPORTED = re.compile(r"^export\s+(?:async\s+)?(?:function|const|let|class)\s+([\w$]+)", re.M)


def module_key(path):
    return path.relative_to(UI).as_posix()


def read_graph(root=UI):
    """Module -> list of (imported module, names taken from it)."""
    graph = {}
    for path in sorted(root.rglob("*.js")):
        edges = []
        for _, clause, source in FROM.findall(path.read_text(encoding="utf-8")):
            target = (path.parent / source).resolve()
            braces = NAMES.search(clause)
            names = [] if braces is None else [
                part.split(" as ")[0].strip() for part in braces.group(1).split(",") if part.strip()]
            edges.append((target, names))
        graph[path.resolve()] = edges
    return graph


def find_cycle(graph):
    """One cycle of module keys (first repeated at the end), or None. `graph`: node -> successors."""
    state = {}
    trail = []

    def visit(node):
        state[node] = "open"
        trail.append(node)
        for successor in graph.get(node, ()):
            if state.get(successor) == "open":
                return trail[trail.index(successor):] + [successor]
            if successor not in state:
                found = visit(successor)
                if found:
                    return found
        trail.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def group(path):
    parts = path.relative_to(UI).parts
    if parts[0] != "modules":
        return "entry"
    return parts[1] if len(parts) > 2 else "startup"


@pytest.mark.parametrize("graph,cycle", [
    ({"a": ["b"], "b": ["c"], "c": []}, None),
    ({"a": ["b", "c"], "b": ["c"], "c": []}, None),
    ({"a": ["a"]}, ["a", "a"]),
    ({"a": ["b"], "b": ["c"], "c": ["a"]}, ["a", "b", "c", "a"]),
    ({"a": ["b"], "b": ["c"], "c": ["b"]}, ["b", "c", "b"]),
])
def test_cycle_finder(graph, cycle):
    assert find_cycle(graph) == cycle


def test_every_import_names_an_exported_name():
    graph = read_graph()
    assert len(graph) > 20, "the page's modules were not found"
    problems = []
    for path, edges in graph.items():
        for target, names in edges:
            if not target.is_file():
                problems.append(f"{module_key(path)} imports missing {target.name}")
                continue
            exported = set(EXPORTED.findall(target.read_text(encoding="utf-8")))
            problems += [f"{module_key(path)} imports {name} that {module_key(target)} does not export"
                         for name in names if name not in exported]
    assert problems == []


def test_no_module_imports_itself_through_others():
    graph = {module_key(path): [module_key(target) for target, _ in edges if target.is_file()]
             for path, edges in read_graph().items()}
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph))


ALLOWED = {
    "core": {"core"},
    "data": {"core", "data"},
    "views": {"core", "data", "views"},
    "startup": {"core", "data", "views"},
    "entry": {"core", "data", "views", "startup"},
}


def test_groups_import_only_below_themselves():
    wrong = [f"{module_key(path)} imports {module_key(target)}"
             for path, edges in read_graph().items() for target, _ in edges
             if group(target) not in ALLOWED[group(path)]]
    assert wrong == []

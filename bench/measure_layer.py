"""The release and CI layer of a checkout (.ci/tool.py, .ci/vorpelci), measured
statically with ast: what each CI stage can reach through references to the
layer's functions and classes, where `Failed` and everything are caught, the
import graph among its modules and its floors, and its lines against the
program's (adapters/mock/src). A measuring tool, not a CI stage.

    python3 bench/measure_layer.py [ROOT] [--commit REV] [--entry STAGE=MODULE:FUNCTION]... [--json]
    python3 bench/measure_layer.py --self-test

The default entries follow what vorpelci.stages holds: each Stage of its PLAN
starts at the tool.py COMMANDS functions of its command lines' first words (each
command is also measured alone); earlier, the `name: function` dict in
vorpelci.stages:stages. tool.py's functions count like any module's, its
top-level code (the imports and the table of every command) is not followed.
Strings are not followed (importlib names, `tool.py COMMAND` subprocesses):
each stage's count of them says how much of its reach lies beyond what is
shown."""
import argparse
import ast
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tokenize
import unittest

WIDTH = 100
FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)
SCOPES = FUNCTIONS + (ast.Lambda,)
BROAD = ("Exception", "BaseException")
# tool.py's functions count where reached, as any module's do, but not its top-level code: its
# imports and the table of commands name every function of the layer, and a command runs one.
FRONT_DOOR = "tool"
# The modules that every stage touches; "outside the core" counts the others.
CORE = tuple(f"vorpelci.{name}" for name in ("steps", "table", "program", "manifest", "tools"))
# A string that starts a command of tool.py: an argument list's ".ci/tool.py",
# or a command line; not a message that names it.
COMMAND = re.compile(r"(\S*python\S*\s+)?\S*tool\.py(\s|$)")


def layer_files(root):
    """{module name: path} of the layer: tool.py is the module `tool`."""
    ci = os.path.join(root, ".ci")
    files = {}
    if os.path.isfile(os.path.join(ci, "tool.py")):
        files["tool"] = os.path.join(ci, "tool.py")
    for folder, dirs, names in os.walk(os.path.join(ci, "vorpelci")):
        dirs.sort()
        for name in sorted(names):
            if name.endswith(".py"):
                parts = os.path.relpath(os.path.join(folder, name[:-3]), ci).split(os.sep)
                files[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = \
                    os.path.join(folder, name)
    return files


def files_under(folder, suffixes):
    found = []
    for place, dirs, names in os.walk(folder):
        dirs.sort()
        found += [os.path.join(place, name) for name in sorted(names) if name.endswith(suffixes)]
    return found


class Scope:
    """The names one function, lambda or module binds; cls is the class
    whose methods `self.m` and `cls.m` name."""

    def __init__(self, module, names, parent=None, cls=None):
        self.module, self.names, self.parent, self.cls = module, names, parent, cls


class Module:
    def __init__(self, name, path, root):
        self.name, self.path, self.place = name, path, os.path.relpath(path, root)
        self.package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
        with open(path, encoding="utf-8") as source:
            self.tree = ast.parse(source.read(), path)
        self.docstrings = {id(node.body[0].value) for node in ast.walk(self.tree)
                           if isinstance(node, FUNCTIONS + (ast.ClassDef, ast.Module))
                           and docstring_node(node)}
        self.scope = Scope(self, self.bindings(self.tree.body, top=True))

    def absolute(self, node):
        """The module an ImportFrom names."""
        if not node.level:
            return node.module
        base = self.package.split(".") if self.package else []
        base = base[:len(base) - node.level + 1]
        return ".".join(base + ([node.module] if node.module else []))

    def bindings(self, body, top=False):
        """{name: binding} of a scope's own statements (not of the scopes
        inside them): ("module", M), ("from", M, NAME), ("node", ID), ("value", M),
        ("instance", CALLEE) for `x = Callee(...)`, ("local", None) or ("inner", None)."""
        names = {}

        def bind(node):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    names[alias.asname or alias.name.split(".")[0]] = \
                        ("module", alias.name if alias.asname else alias.name.split(".")[0])
            elif isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    names[alias.asname or alias.name] = ("from", self.absolute(node), alias.name)
            elif isinstance(node, FUNCTIONS + (ast.ClassDef,)):
                names[node.name] = ("node", f"{self.name}:{node.name}") if top else ("inner", None)
                return
            elif isinstance(node, ast.Lambda):
                return
            elif isinstance(node, ast.Assign) and not top and isinstance(node.value, ast.Call) \
                    and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                names[node.targets[0].id] = ("instance", node.value.func)
                bind(node.value)
                return
            elif isinstance(node, ast.Name) and not isinstance(node.ctx, ast.Load):
                names.setdefault(node.id, ("value", self.name) if top else ("local", None))
            elif isinstance(node, ast.arg):
                names.setdefault(node.arg, ("local", None))
            elif isinstance(node, ast.ExceptHandler) and node.name:
                names.setdefault(node.name, ("local", None))
            for child in ast.iter_child_nodes(node):
                bind(child)
        for statement in body:
            bind(statement)
        return names


def docstring_node(node):
    body = getattr(node, "body", None)
    return isinstance(body, list) and body and isinstance(body[0], ast.Expr) \
        and isinstance(body[0].value, ast.Constant) and isinstance(body[0].value.value, str)


class Layer:
    """The modules and the reference graph: node ids are a module's name
    (its top-level code), MODULE:FUNCTION, MODULE:CLASS and MODULE:CLASS.METHOD."""

    def __init__(self, root):
        self.root = root
        self.modules = {name: Module(name, path, root) for name, path in layer_files(root).items()}
        self.kinds, self.edges, self.hops, self.pending, self.resolving = {}, {}, {}, [], set()
        for module in self.modules.values():
            self.add_module(module)
        # Every node is known before any reference is resolved.
        for nid, body, scope, edges in self.pending:
            targets, self.hops[nid] = self.references(body, scope)
            self.edges[nid] = edges | targets

    def add_module(self, module):
        top = []
        self.kinds[module.name] = "module"
        for statement in module.tree.body:
            if isinstance(statement, FUNCTIONS):
                top += statement.decorator_list + [statement.args]
                self.add(f"{module.name}:{statement.name}", "function", statement.body,
                         module.scope, {module.name}, statement.args)
            elif isinstance(statement, ast.ClassDef):
                self.add_class(module, statement)
            else:
                top.append(statement)
        self.add(module.name, "module", top, module.scope, set())

    def add_class(self, module, node):
        cid = f"{module.name}:{node.name}"
        methods, rest = [], node.bases + node.keywords + node.decorator_list
        for statement in node.body:
            if isinstance(statement, FUNCTIONS):
                methods.append(f"{cid}.{statement.name}")
                rest += statement.decorator_list + [statement.args]
                self.add(methods[-1], "method", statement.body, module.scope, {module.name},
                         statement.args, cid)
            else:
                rest.append(statement)
        self.add(cid, "class", rest, module.scope, {module.name, *methods})

    def add(self, nid, kind, body, scope, edges, args=None, cls=None):
        """A node whose references are BODY's; a function's own names come from ARGS and BODY."""
        if args is not None:
            scope = Scope(scope.module, scope.module.bindings([args] + body), scope, cls)
        self.kinds[nid] = kind
        self.pending.append((nid, body, scope, edges))

    def references(self, nodes, scope):
        """The node ids that NODES name, and where strings name more: (importlib
        sites, tool.py sites), each site FILE:LINE."""
        targets, hops = set(), ([], [])

        def visit(node, scope, base=False):
            if isinstance(node, SCOPES):
                own = node.body if isinstance(node.body, list) else [node.body]
                inner = Scope(scope.module, scope.module.bindings([node.args] + own), scope,
                              scope.cls)
                outside = node.args.defaults + node.args.kw_defaults
                for child in outside + getattr(node, "decorator_list", []):
                    if child is not None:
                        visit(child, scope)
                for child in own:
                    visit(child, inner)
                return
            if isinstance(node, ast.ClassDef):  # a class inside a function is part of it
                for child in node.body + node.bases:
                    visit(child, scope)
                return
            if isinstance(node, (ast.Name, ast.Attribute)) and isinstance(node.ctx, ast.Load):
                found = self.resolve(node, scope)
                targets.update(self.targets(found))
                if found and found[0] == "module" and not base:
                    targets.update(self.escaped(found[1]))
            if isinstance(node, ast.Attribute):
                visit(node.value, scope, base=True)
                return
            if isinstance(node, ast.Call) and dotted(node.func) in \
                    ("importlib.import_module", "import_module", "__import__"):
                hops[0].append(f"{scope.module.place}:{node.lineno}")
            if isinstance(node, ast.Constant) and isinstance(node.value, str) \
                    and id(node) not in scope.module.docstrings \
                    and COMMAND.match(node.value):
                hops[1].append(f"{scope.module.place}:{node.lineno}")
            for child in ast.iter_child_nodes(node):
                visit(child, scope)
        for node in nodes:
            visit(node, scope)
        return targets, hops

    def resolve(self, node, scope):
        if isinstance(node, ast.Name):
            return self.lookup(node.id, scope)
        if isinstance(node, ast.Attribute):
            if isinstance(node.value, ast.Name) and node.value.id in ("self", "cls") and scope.cls:
                return self.member(("instance", scope.cls), node.attr)
            return self.member(self.resolve(node.value, scope), node.attr)
        return None

    def lookup(self, name, scope):
        while scope is not None:
            binding = scope.names.get(name)
            if binding is not None:
                if binding[0] == "from":
                    return self.member(("module", binding[1]), binding[2])
                if binding[0] == "instance":
                    return self.instance(name, binding[1], scope)
                return binding
            scope = scope.parent
        return None

    def instance(self, name, callee, scope):
        """What `NAME = CALLEE(...)` binds: an instance when CALLEE is a class."""
        if (id(scope), name) in self.resolving:  # x = x(), or a longer loop
            return None
        self.resolving.add((id(scope), name))
        made = self.resolve(callee, scope)
        self.resolving.discard((id(scope), name))
        is_class = made and made[0] == "node" and self.kinds.get(made[1]) == "class"
        return ("instance", made[1]) if is_class else None

    def member(self, binding, attr):
        if binding is None:
            return None
        kind, subject = binding[0], binding[1]
        if kind == "module" and f"{subject}.{attr}" in self.modules:
            # A package's submodule, also where its __init__ binds it (from . import archive).
            return ("module", f"{subject}.{attr}")
        if kind == "module" and subject in self.modules:
            module = self.modules[subject]
            if attr not in module.scope.names:
                return ("value", subject)
            if ("import", subject, attr) in self.resolving:  # a.x from b, b.x from a
                return None
            self.resolving.add(("import", subject, attr))
            found = self.lookup(attr, module.scope)
            self.resolving.discard(("import", subject, attr))
            return found
        if kind in ("node", "instance") and self.kinds.get(subject) == "class":
            method = self.method(subject, attr)
            return ("node", method) if method else ("node", subject) if kind == "node" else None
        return None

    def method(self, cid, attr, seen=()):
        """CLASS.ATTR, or its base's within the layer."""
        if f"{cid}.{attr}" in self.kinds:
            return f"{cid}.{attr}"
        module = self.modules[cid.partition(":")[0]]
        for node in module.tree.body:
            if isinstance(node, ast.ClassDef) and node.name == cid.partition(":")[2]:
                for base in node.bases:
                    found = self.resolve(base, module.scope)
                    if found and found[0] == "node" and self.kinds.get(found[1]) == "class" \
                            and found[1] not in seen:
                        return self.method(found[1], attr, seen + (cid,))
        return None

    def escaped(self, name):
        """A module passed as a value (CHANNELS = {"pip": pip}): any of its
        functions and classes may be called through it."""
        return {nid for nid, kind in self.kinds.items() if kind in ("function", "class")
                and nid.partition(":")[0] == name}

    def targets(self, binding):
        if binding is None or binding[0] not in ("node", "module", "value"):
            return set()
        # A def under a top-level if or try is part of its module's top-level code.
        nid = binding[1] if binding[1] in self.kinds else binding[1].partition(":")[0]
        return {nid} if nid in self.kinds else set()

    def reach(self, roots):
        seen, todo = set(), list(roots)
        while todo:
            nid = todo.pop()
            if nid not in seen:
                seen.add(nid)
                todo += self.edges[nid] if nid != FRONT_DOOR else []
        return seen


def dotted(node):
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = dotted(node.value)
        return inner and f"{inner}.{node.attr}"
    return None


def find_def(body, name):
    for node in body:
        if isinstance(node, FUNCTIONS + (ast.ClassDef,)) and node.name == name:
            return node
    return None


def entry_root(layer, named):
    """The node ids and hops where MODULE:PATH starts; PATH may name a nested
    function (stages.wine), whose own references are the start."""
    module_name, _, path = named.partition(":")
    module = layer.modules.get(module_name)
    if module is None:
        raise SystemExit(f"measure_layer: no module {module_name} in the layer")
    if path in layer.kinds or f"{module_name}:{path}" in layer.kinds:
        return {f"{module_name}:{path}"}, ([], [])
    scope, node = module.scope, None
    for part in path.split("."):
        found = find_def(node.body if node else module.tree.body, part)
        if found is None:
            raise SystemExit(f"measure_layer: no function {named}")
        if isinstance(node, FUNCTIONS):
            scope = Scope(module, module.bindings([node.args] + node.body), scope)
        node = found
    return layer.references([node], scope)


def top_value(tree, name):
    """The value of a module's top-level NAME = VALUE, or None."""
    for node in tree.body:
        targets = node.targets if isinstance(node, ast.Assign) else \
            [node.target] if isinstance(node, ast.AnnAssign) else []
        if any(isinstance(t, ast.Name) and t.id == name for t in targets):
            return node.value
    return None


def command_entries(layer):
    """{command: (node ids, hops)} of the table COMMANDS in tool.py (earlier in
    vorpelci.commands): each command's function, a name, MODULE.ATTR or a lambda (whose body
    is the start), resolved in its module's scope; or, earlier, ("MODULE", "FUNCTION", ...)."""
    for name in ("tool", "vorpelci.commands"):
        module = layer.modules.get(name)
        table = module and top_value(module.tree, "COMMANDS")
        if isinstance(table, ast.Dict):
            break
    else:
        return {}
    entries = {}
    for key, value in zip(table.keys, table.values):
        if not (isinstance(key, ast.Constant) and isinstance(value, ast.Tuple) and value.elts):
            continue
        function = value.elts[0]
        if isinstance(function, ast.Constant):
            nid = f"vorpelci.{function.value}:{value.elts[1].value}"
            entries[key.value] = ({nid} if nid in layer.kinds else set(), ([], []))
        else:
            entries[key.value] = layer.references([function], module.scope)
    return entries


def default_entries(layer, commands):
    """{stage: (node ids, hops)} by what vorpelci.stages holds: a PLAN of Stage rows
    of tool.py command lines, or (earlier) a function stages() whose largest dict maps each
    stage to its function. Also which of the two."""
    module = layer.modules.get("vorpelci.stages")
    plan = module and top_value(module.tree, "PLAN")
    if isinstance(plan, (ast.Tuple, ast.List)):
        return plan_entries(plan, commands), "PLAN"
    node = module and find_def(module.tree.body, "stages")
    if node is None:
        raise SystemExit("measure_layer: neither vorpelci.stages:PLAN nor vorpelci.stages:stages "
                         "here; name the stages with --entry")
    scope = Scope(module, module.bindings([node.args] + node.body), module.scope)
    tables = [d for d in ast.walk(node) if isinstance(d, ast.Dict) and d.keys and all(
        isinstance(k, ast.Constant) and isinstance(k.value, str) for k in d.keys)]
    stage_table = max(tables, key=lambda d: len(d.keys))
    entries = {}
    for key, value in zip(stage_table.keys, stage_table.values):
        inner = find_def(node.body, value.id) if isinstance(value, ast.Name) else None
        entries[key.value] = layer.references([inner or value], scope)
    return entries, "stages()"


def plan_entries(plan, commands):
    """{stage: (node ids, hops)}: each Stage(NAME, COMMAND LINES) of PLAN starts at the
    functions of its lines' first words, in COMMANDS."""
    entries = {}
    for row in plan.elts:
        fields = dict(zip(("name", "commands"), row.args))
        fields.update((k.arg, k.value) for k in row.keywords if k.arg in ("name", "commands"))
        name = fields["name"].value
        roots, hops = set(), ([], [])
        for line in fields["commands"].elts:
            word = first_word(line)
            if word not in commands:
                raise SystemExit(f"measure_layer: stage {name}: {word}: no such command")
            roots |= commands[word][0]
            for mine, its in zip(hops, commands[word][1]):
                mine += its
        entries[name] = roots, hops
    return entries


def first_word(line):
    """The command of a command line: a string, or an f-string that starts with it."""
    if isinstance(line, ast.JoinedStr) and line.values:
        line = line.values[0]
    if isinstance(line, ast.Constant) and isinstance(line.value, str) and line.value.split():
        return line.value.split()[0]
    raise SystemExit(f"measure_layer: stages.py:{line.lineno}: a command line that is no string")


def reach_report(layer, entries):
    total_functions = sum(kind in ("function", "method") for kind in layer.kinds.values())
    rows = {}
    for stage, (roots, own_hops) in entries.items():
        reached = layer.reach(roots)
        hops = [sorted(set(own_hops[i]).union(
            *(layer.hops[nid][i] for nid in reached if nid != FRONT_DOOR))) for i in range(2)]
        modules = sorted(n for n in reached if layer.kinds[n] == "module")
        rows[stage] = {"modules": modules, "outside_core": [m for m in modules if m not in CORE],
                       "functions": sum(layer.kinds[n] in ("function", "method") for n in reached),
                       "importlib_hops": len(hops[0]), "tool_py_hops": len(hops[1]),
                       "importlib_sites": hops[0], "tool_py_sites": hops[1]}
    return {"modules": len(layer.modules), "functions": total_functions, "stages": rows}


def catch_sites(layer):
    failed, broad = [], []
    for module in layer.modules.values():
        place = module.place
        for node in ast.walk(module.tree):
            if not isinstance(node, ast.ExceptHandler):
                continue
            kinds = node.type.elts if isinstance(node.type, ast.Tuple) else [node.type]
            names = {getattr(kind, "attr", getattr(kind, "id", None)) for kind in kinds if kind}
            if "Failed" in names:
                failed.append(f"{place}:{node.lineno}")
            if node.type is None or names & set(BROAD):
                broad.append(f"{place}:{node.lineno}" + ("" if node.type else " (bare)"))
    failed.sort(key=site_order)
    broad.sort(key=site_order)
    steps = os.path.join(".ci", "vorpelci", "steps.py:")
    outside = [site for site in failed if not site.startswith(steps)]
    return {"failed": failed, "failed_outside_steps": len(outside), "broad": broad}


def import_nodes(tree, top_only):
    """The imports of a module; with top_only, those that run when it is imported."""
    todo = [tree]
    while todo:
        node = todo.pop()
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        if not (top_only and isinstance(node, SCOPES)):
            todo += ast.iter_child_nodes(node)


def site_order(site):
    place, _, line = site.partition(" ")[0].rpartition(":")
    return place, int(line)


def imported(layer, module, top_only):
    """The layer's modules that MODULE imports: the one an import names, not
    the packages above it."""
    found = set()
    for node in import_nodes(module.tree, top_only):
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                found.update([".".join(parts[:n]) for n in range(len(parts), 0, -1)
                              if ".".join(parts[:n]) in layer.modules][:1])
        else:
            base = module.absolute(node)
            for alias in node.names:
                if f"{base}.{alias.name}" in layer.modules:
                    found.add(f"{base}.{alias.name}")
                elif base in layer.modules:
                    found.add(base)
    found.discard(module.name)
    return found


def floors(graph):
    """{module: floor}: 1 for one that imports nothing of the layer, else one
    above its highest import; the members of a cycle share a floor. Also
    {module: its cycle} (itself alone when in none)."""
    reach = {name: set() for name in graph}
    for name in graph:
        todo = list(graph[name])
        while todo:
            other = todo.pop()
            if other not in reach[name]:
                reach[name].add(other)
                todo += graph[other]
    cycle = {name: frozenset([name] + [o for o in reach[name] if name in reach[o]])
             for name in graph}
    floor = {}

    def of(name):
        if name not in floor:
            below = {o for member in cycle[name] for o in graph[member]} - cycle[name]
            level = 1 + max((of(o) for o in below), default=0)
            floor.update(dict.fromkeys(cycle[name], level))
        return floor[name]
    for name in sorted(graph):
        of(name)
    return floor, cycle


def package_of(name):
    """vorpelci.channels.npm -> vorpelci.channels: a subpackage as one node."""
    return ".".join(name.split(".")[:2])


def import_report(layer):
    """Three views: every import; those that run on import; and vorpelci
    alone, each subpackage (channels, checks) one node."""
    report = {}
    for view, top_only, collapse in (("all", False, False), ("module_level", True, False),
                                     ("packages", False, True)):
        node_of = package_of if collapse else (lambda name: name)
        graph = {}
        for name, module in layer.modules.items():
            if not collapse or name.startswith("vorpelci."):
                graph.setdefault(node_of(name), set()).update(
                    node_of(o) for o in imported(layer, module, top_only) if o != "tool")
        for name in graph:
            graph[name].discard(name)
        floor, cycle = floors(graph)
        edges = sorted((a, b) for a in graph for b in graph[a])
        report[view] = {"nodes": len({n for edge in edges for n in edge}), "edges": len(edges),
                        "floors": max(floor.values(), default=0),
                        "cycles": sorted({tuple(sorted(c)) for c in cycle.values() if len(c) > 1}),
                        "chain": chain(graph, floor, cycle), "floor_of": floor}
        if view == "all":
            report["channels_edges"] = [f"{a} -> {b}" for a, b in edges if a.startswith(
                "vorpelci.channels.") and b.startswith("vorpelci.channels.")]
    return report


def chain(graph, floor, cycle):
    """One longest import chain, from the top floor down (a cycle is one step)."""
    if not floor:
        return []
    name = max(sorted(floor), key=lambda n: floor[n])
    path = [name]
    while floor[name] > 1:
        name = min(o for member in cycle[name] for o in graph[member]
                   if floor[o] == floor[name] - 1)
        path.append(name)
    return path


def python_lines(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    lines = text.splitlines()
    docs, code, comments = set(), set(), set()
    for node in ast.walk(ast.parse(text)):
        if docstring_node(node):
            docs.update(range(node.body[0].lineno, node.body[0].end_lineno + 1))
    quiet = (tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT, tokenize.ENDMARKER)
    for token in tokenize.generate_tokens(io.StringIO(text).readline):
        if token.type == tokenize.COMMENT:
            comments.add(token.start[0])
        elif token.type not in quiet:
            code.update(range(token.start[0], token.end[0] + 1))
    counts = {"total": len(lines), "code": 0, "docstring": 0, "comment": 0, "blank": 0}
    for number, line in enumerate(lines, 1):
        kind = "docstring" if number in docs else "code" if number in code else \
            "comment" if number in comments else "blank"
        counts[kind] += 1
    counts["over_width"] = sum(len(line) > WIDTH for line in lines)
    return counts


def cpp_lines(path):
    """Blank, comment and code lines of a C++ file: strings and character
    literals are skipped, so that `//` inside one is code."""
    with open(path, encoding="utf-8", errors="replace") as source:
        lines = source.read().splitlines()
    counts = {"total": len(lines), "code": 0, "comment": 0, "blank": 0}
    in_block = False
    for line in lines:
        has_code, has_comment, at = False, in_block, 0
        while at < len(line):
            if in_block:
                end = line.find("*/", at)
                at, in_block = (len(line), True) if end < 0 else (end + 2, False)
            elif line.startswith("//", at):
                has_comment, at = True, len(line)
            elif line.startswith("/*", at):
                has_comment, in_block, at = True, True, at + 2
            elif line[at] in "\"'":
                has_code, at = True, literal_end(line, at)
            else:
                has_code = has_code or not line[at].isspace()
                at += 1
        counts["code" if has_code else "comment" if has_comment else "blank"] += 1
    counts["over_width"] = sum(len(line) > WIDTH for line in lines)
    return counts


def literal_end(line, at):
    quote, at = line[at], at + 1
    while at < len(line) and line[at] != quote:
        at += 2 if line[at] == "\\" else 1
    return at + 1


def add_up(counts):
    total = {}
    for one in counts:
        for key, value in one.items():
            total[key] = total.get(key, 0) + value
    return total


def lines_report(layer):
    tests = files_under(os.path.join(layer.root, ".ci", "tests"), (".py",))
    program = files_under(os.path.join(layer.root, "adapters", "mock", "src"), (".cpp", ".h"))
    return {"layer": add_up(python_lines(m.path) for m in layer.modules.values()),
            "tests": add_up(python_lines(path) for path in tests),
            "program": add_up(cpp_lines(path) for path in program)}


def measure(root, entries=None):
    layer = Layer(root)
    commands = command_entries(layer)
    if entries:
        entries, source = {stage: entry_root(layer, named) for stage, named in entries.items()}, \
            "--entry"
    else:
        entries, source = default_entries(layer, commands)
    reach = reach_report(layer, entries)
    reach["entries"], reach["commands"] = source, reach_report(layer, commands)["stages"]
    return {"reach": reach, "catches": catch_sites(layer),
            "imports": import_report(layer), "lines": lines_report(layer)}


def short(name):
    return name.replace("vorpelci.", "")


def text_report(report):
    out = []
    reach, catches, imports, lines = (report[k] for k in ("reach", "catches", "imports", "lines"))
    out.append(f"layer: {reach['modules']} modules, {reach['functions']} functions and methods")
    source = {"PLAN": "stages.PLAN's command lines, each its COMMANDS function",
              "stages()": "the stage table of stages.stages()", "--entry": "--entry"}
    out.append(f"\nreach per stage, from {source[reach['entries']]} (references followed; "
               "strings not: importlib, tool.py)")
    out += reach_table("stage", reach["stages"])
    for stage, row in reach["stages"].items():
        out.append(f"  {stage}: {' '.join(short(m) for m in row['modules'])}")
        sites = row["importlib_sites"] + row["tool_py_sites"]
        if sites:
            out.append(f"    strings not followed: {' '.join(sites)}")
    if reach["commands"]:
        out.append("\nreach per command of tool.py, run alone")
        out += reach_table("command", reach["commands"])
    out.append(f"\ncatching Failed: {len(catches['failed'])} handlers, "
               f"{catches['failed_outside_steps']} outside steps.py")
    out += [f"  {site}" for site in catches["failed"]]
    out.append(f"catching Exception, BaseException or everything: {len(catches['broad'])}")
    out += [f"  {site}" for site in catches["broad"]]
    views = {"all": "function-level imports included", "module_level": "module-level imports only",
             "packages": "vorpelci alone, channels/ and checks/ one node each"}
    for view, what in views.items():
        graph = imports[view]
        out.append(f"\nimport graph ({what}): {graph['nodes']} modules joined by "
                   f"{graph['edges']} imports, {graph['floors']} floors")
        out.append(f"  a longest chain: {' -> '.join(short(m) for m in graph['chain'])}")
        out.append("  cycles: " + ("; ".join(" ".join(short(m) for m in c) for c in graph["cycles"])
                                   or "none"))
    out.append("floors, function-level imports included:")
    by_floor = {}
    for name, level in imports["all"]["floor_of"].items():
        by_floor.setdefault(level, []).append(short(name))
    out += [f"  floor {level}: {' '.join(sorted(names))}"
            for level, names in sorted(by_floor.items())]
    out.append("  between channels: " + (", ".join(short(e) for e in imports["channels_edges"])
                                         or "none"))
    out.append(f"\n{'lines':<14} {'total':>6} {'code':>6} {'docstring':>9} {'comment':>7} "
               f"{'blank':>6} {'>' + str(WIDTH) + ' cols':>9}")
    for name, label in (("layer", "layer"), ("tests", "layer's tests"), ("program", "program C++")):
        row = lines[name]
        out.append(f"{label:<14} {row.get('total', 0):>6} {row.get('code', 0):>6} "
                   f"{row.get('docstring', '-'):>9} {row.get('comment', 0):>7} "
                   f"{row.get('blank', 0):>6} {row.get('over_width', 0):>9}")
    return "\n".join(out)


def reach_table(what, rows):
    """Counts per row; "outside": the modules reached beyond the core."""
    width = max([len(what)] + [len(name) for name in rows])
    out = [f"  {what:<{width}} {'modules':>7} {'outside':>7} {'functions':>9} {'importlib':>9} "
           f"{'tool.py':>7}"]
    for name, row in rows.items():
        out.append(f"  {name:<{width}} {len(row['modules']):>7} {len(row['outside_core']):>7} "
                   f"{row['functions']:>9} {row['importlib_hops']:>9} {row['tool_py_hops']:>7}")
    return out


def extract(root, rev):
    """The layer and the program's sources of commit REV, in a new folder."""
    folder = tempfile.mkdtemp(prefix="measure-layer-")
    archive = subprocess.Popen(["git", "-C", root, "archive", rev, ".ci", "adapters/mock/src"],
                               stdout=subprocess.PIPE)
    unpacked = subprocess.run(["tar", "-x", "-C", folder], stdin=archive.stdout)
    archive.stdout.close()
    if archive.wait() or unpacked.returncode:
        shutil.rmtree(folder)
        raise SystemExit(f"measure_layer: cannot extract {rev} from {root}")
    return folder


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("root", nargs="?", default=here, help="a checkout (default: this one)")
    parser.add_argument("--commit", metavar="REV", help="measure this commit of ROOT's git")
    parser.add_argument("--entry", action="append", default=[], metavar="STAGE=MODULE:FUNCTION")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args(argv)
    if args.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1
    entries = dict(named.split("=", 1) for named in args.entry)
    root = extract(args.root, args.commit) if args.commit else args.root
    try:
        report = measure(root, entries)
    finally:
        if args.commit:
            shutil.rmtree(root)
    print(json.dumps(report, indent=1) if args.json else text_report(report))
    return 0


# A tiny layer: functions and a module passed as values, imports inside
# functions and under other names, a nested function and a lambda as stages,
# self.m, and the handlers that catch Failed or everything.
FAKE = {
    ".ci/tool.py": "from vorpelci import stages\nstages.stages()\n",
    ".ci/vorpelci/__init__.py": '"""The fake layer."""\n',
    ".ci/vorpelci/steps.py": (
        "class Failed(Exception):\n    pass\n\n\ndef run(step):\n    try:\n        step()\n"
        "    except Failed:\n        pass\n    except Exception:\n        raise\n"),
    ".ci/vorpelci/stages.py": (
        "from . import steps, util\nfrom .util import helper as h\n\n\n"
        "def escape():\n    steps.run(util)\n\n\n"
        "def build():\n    from .deep import lower\n    return lower()\n\n\n"
        "class Runner:\n    def go(self):\n        return self.step()\n\n"
        "    def step(self):\n        pass\n\n    def spare(self):\n        pass\n\n\n"
        "def unused():\n    steps.run(h)\n\n\n"
        "def stages():\n    from . import other\n\n    def inner():\n        h()\n"
        "    runner = Runner()\n"
        "    return {'build': build, 'inner': inner, 'lam': lambda: other.f, 'meth': runner.go,\n"
        "            'class': Runner, 'module': escape}\n"),
    ".ci/vorpelci/deep.py": (
        "from . import util\n\n\ndef lower():\n    return {'x': util.helper}\n"),
    ".ci/vorpelci/util.py": "def helper():\n    pass\n\n\ndef never():\n    pass\n",
    ".ci/vorpelci/other.py": (
        "import importlib\nfrom . import steps\n\n\ndef f():\n    try:\n"
        "        importlib.import_module('x')\n    except (OSError, steps.Failed):\n        pass\n"
        "    except:\n        raise\n    return ['.ci/tool.py', 'docs']\n"),
}
# A cycle: util imports deep back, inside a function, and steps below both.
CYCLE = {**FAKE, ".ci/vorpelci/util.py": FAKE[".ci/vorpelci/util.py"] +
         "\n\ndef back():\n    from . import deep, steps\n"}

# The layer as a plan of command lines: tool.py's COMMANDS gives each command's function (one of
# its own, MODULE.ATTR, a lambda), its table naming a function that no stage runs; a package
# whose __init__ imports its own submodule; a Stage of keywords; an f-string line run in the
# background.
PLANNED = {
    **{path: FAKE[path] for path in FAKE if path.rpartition("/")[2] in (
        "__init__.py", "steps.py", "util.py", "other.py")},
    ".ci/tool.py": (
        "from vorpelci import stages, util\nfrom vorpelci import deep as lowered\n"
        "import vorpelci.other\n\n\ndef own():\n    return helper()\n\n\n"
        "def helper():\n    pass\n\n\ndef spare():\n    util.never()\n\n\n"
        "def run_line(line):\n    return COMMANDS[line.split()[0]][0]()\n\n\n"
        "COMMANDS = {\n    'own': (own, 'a function of tool.py', []),\n"
        "    'attr': (lowered.lower, 'MODULE.ATTR', []),\n"
        "    'lam': (lambda: vorpelci.other.f(), 'a lambda', []),\n"
        "    'run': (lambda: stages.run(run_line), 'the stages', []),\n"
        "    'spare': (spare, 'in no stage', []),\n}\n"),
    ".ci/vorpelci/stages.py": (
        "from typing import NamedTuple, Tuple\nfrom . import steps\n\nM = 'm.json'\n\n\n"
        "class Stage(NamedTuple):\n    name: str\n    commands: Tuple[str, ...]\n"
        "    early: str = None\n\n\n"
        "PLAN = (\n    Stage('one', ('own',)),\n"
        "    Stage('two', ('attr', f'lam {M} &'), early='one'),\n"
        "    Stage(name='three', commands=('own', 'lam')),\n)\n\n\n"
        "def run(command):\n    for stage in PLAN:\n        steps.run(command)\n"),
    ".ci/vorpelci/channels/__init__.py": "from . import pip\n\nCHANNELS = (pip,)\n",
    ".ci/vorpelci/channels/pip.py": "def pack():\n    pass\n",
    ".ci/vorpelci/deep.py": (
        "from . import channels, util\n\n\n"
        "def lower():\n    return [c.pack for c in channels.CHANNELS], util.helper\n"),
}


class SelfTest(unittest.TestCase):
    def measured(self, files, entries=None):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as out:
                    out.write(text)
            return measure(root, entries)

    def test_reach(self):
        # stage: (modules, functions, importlib hops, tool.py hops)
        cases = {"build": (["vorpelci.deep", "vorpelci.stages", "vorpelci.util"], 3, 0, 0),
                 "inner": (["vorpelci.util"], 1, 0, 0),
                 "lam": (["vorpelci.other", "vorpelci.steps"], 1, 1, 1),
                 "meth": (["vorpelci.stages"], 2, 0, 0), "class": (["vorpelci.stages"], 3, 0, 0),
                 "module": (["vorpelci.stages", "vorpelci.steps", "vorpelci.util"], 4, 0, 0)}
        explicit = {"build": "vorpelci.stages:build", "inner": "vorpelci.stages:stages.inner",
                    "lam": "vorpelci.other:f", "meth": "vorpelci.stages:Runner.go",
                    "class": "vorpelci.stages:Runner", "module": "vorpelci.stages:escape"}
        for entries in (None, explicit):
            stages = self.measured(FAKE, entries)["reach"]["stages"]
            for stage, (modules, functions, importlib_hops, tool_hops) in cases.items():
                with self.subTest(entries=bool(entries), stage=stage):
                    row = stages[stage]
                    self.assertEqual((row["modules"], row["functions"], row["importlib_hops"],
                                      row["tool_py_hops"]),
                                     (modules, functions, importlib_hops, tool_hops))

    def test_plan_reach(self):
        # (stages or commands, name): (modules, outside the core, functions, importlib hops,
        # tool.py hops)
        own = (["tool"], 1, 2, 0, 0)
        attr = (["vorpelci.channels", "vorpelci.channels.pip", "vorpelci.deep", "vorpelci.util"],
                4, 3, 0, 0)
        lam = (["vorpelci", "vorpelci.other", "vorpelci.steps"], 2, 1, 1, 1)
        cases = {("stages", "one"): own,
                 ("stages", "two"): (sorted(set(attr[0] + lam[0])), 6, 4, 1, 1),
                 ("stages", "three"): (["tool"] + lam[0], 3, 3, 1, 1),
                 ("commands", "own"): own, ("commands", "attr"): attr,
                 ("commands", "lam"): lam,
                 ("commands", "run"): (["tool", "vorpelci.stages", "vorpelci.steps"], 2, 3, 0, 0)}
        reach = self.measured(PLANNED)["reach"]
        self.assertEqual(reach["entries"], "PLAN")
        for (table, name), expected in cases.items():
            with self.subTest(table=table, name=name):
                row = reach[table][name]
                self.assertEqual((row["modules"], len(row["outside_core"]), row["functions"],
                                  row["importlib_hops"], row["tool_py_hops"]), expected)

    def test_plan_naming_no_command(self):
        stages = PLANNED[".ci/vorpelci/stages.py"].replace("('own',)", "('own', 'gone x')")
        with self.assertRaisesRegex(SystemExit, "stage one: gone: no such command"):
            self.measured({**PLANNED, ".ci/vorpelci/stages.py": stages})

    def test_floors_and_cycles(self):
        # files: (floors, imports, cycles, the floor of deep), function-level imports included
        cycle = [("vorpelci.deep", "vorpelci.util")]
        for files, expected in ((FAKE, (4, 7, [], 2)), (CYCLE, (4, 9, cycle, 2))):
            graph = self.measured(files)["imports"]["all"]
            with self.subTest(cycle=files is CYCLE):
                self.assertEqual((graph["floors"], graph["edges"], graph["cycles"],
                                  graph["floor_of"]["vorpelci.deep"]), expected)

    def test_catch_sites(self):
        catches = self.measured(FAKE)["catches"]
        self.assertEqual([site.rsplit(":", 1)[1] for site in catches["failed"]], ["8", "8"])
        self.assertEqual(catches["failed_outside_steps"], 1)
        self.assertEqual(len(catches["broad"]), 2)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

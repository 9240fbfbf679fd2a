#!/usr/bin/env python3
"""Writes a program that names every out-of-line function and variable the
installed headers let a consumer reach, so that linking it against the
installed library fails on each one the library does not export.

Usage: reachable_declarations.py INCLUDE_DIR OUT.cpp -- COMPILER_FLAGS...

Covered, from clang's JSON syntax tree of every header under
INCLUDE_DIR/voro: functions and variables at namespace scope with external
linkage, and the public member functions (non-virtual), static data members
and destructors of the classes a consumer can reach: those the library
exports and those the public signatures of covered declarations name (a
getter's result, a parameter, a public base), public nested classes
included. Classes the headers hold only as private members of others are
listed, not covered. Not covered either: what the headers define inline or
as templates (the consumer compiles those itself), private and protected
members (a consumer cannot name them), virtual functions (reached through
the vtable, so the program takes the class's typeinfo instead) and
constructors (no address).
"""
import json
import os
import re
import subprocess
import sys

TOP_OPEN = "    {\n"
TOP_CLOSE = ("    }\n", "    },\n")


def dump_top_level_decls(flags, include_dir, headers):
    """Yields (file the decl starts in, text) for each top-level decl."""
    program = "".join("#include <voro/%s>\n" % h for h in headers)
    proc = subprocess.Popen(["clang++", "-std=c++17", "-x", "c++", "-fsyntax-only", "-Xclang", "-ast-dump=json"] +
                            flags + ["-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdin.write(program)
    proc.stdin.close()
    # The dump names a file only where it changes, so the file a decl starts
    # in is the last one named before it; a decl's own text is parsed only
    # when it is one of ours (the whole dump, with the standard library and
    # Boost, is about a gigabyte).
    current = ""
    chunk = None
    previous = ""
    for line in proc.stdout:
        if chunk is None:
            if line == TOP_OPEN:
                chunk, start_file, ours = [line], current, "/include/voro/" in current
        else:
            chunk.append(line)
        if '"file": ' in line and '"includedFrom"' not in previous:
            current = json.loads("{" + line.strip().rstrip(",") + "}")["file"]
            if chunk is not None and "/include/voro/" in current:
                ours = True
        previous = line
        if chunk is not None and line in TOP_CLOSE:
            if ours:
                yield start_file, json.loads("".join(chunk).rstrip().rstrip(","))
            chunk = None
    if proc.wait() != 0:
        sys.exit("clang could not read the installed headers")


class Record:
    def __init__(self):
        self.exported = False
        self.uses = []
        self.mentions = set()


class Collector:
    def __init__(self):
        self.file = ""
        self.uses = []
        self.record_namespace = {}
        self.records = {}
        # Types named by the namespace-scope declarations a consumer reaches.
        self.mentions = set()

    def ours(self):
        return "/include/voro/" in self.file

    def note_locs(self, node):
        """Follows the dump's file changes through one node's own locations."""
        for key in ("loc", "range"):
            for loc in self._locs(node.get(key, {})):
                if "file" in loc:
                    self.file = loc["file"]

    def _locs(self, loc):
        if "begin" in loc:
            yield from self._locs(loc["begin"])
            yield from self._locs(loc["end"])
            return
        if "spellingLoc" in loc:
            yield loc["spellingLoc"]
            yield loc["expansionLoc"]
            return
        yield loc

    def skip(self, node):
        """Walks a subtree for its file changes alone."""
        self.note_locs(node)
        for child in node.get("inner", []):
            self.skip(child)

    def namespace(self, node, scope):
        self.note_locs(node)
        for child in node.get("inner", []):
            kind = child.get("kind")
            if kind == "NamespaceDecl" and "name" in child:
                self.namespace(child, scope + child["name"] + "::")
            elif kind == "LinkageSpecDecl":
                self.namespace(child, scope)
            elif kind == "FunctionDecl":
                self.note_locs(child)
                if self.ours() and self.out_of_line(child) and child.get("storageClass") != "static":
                    self.function(child, scope, None)
                    self.mentions.add(child["type"]["qualType"])
                self.skip_inner(child)
            elif kind == "VarDecl":
                self.note_locs(child)
                if self.ours() and self.linked_variable(child, False):
                    self.mentions.add(child["type"]["qualType"])
                    self.uses.append((scope, None, "&%s%s" % (scope, child["name"]), scope + child["name"]))
                self.skip_inner(child)
            elif kind == "CXXRecordDecl" and child.get("completeDefinition") and "name" in child:
                self.note_locs(child)
                if not self.ours():
                    self.skip_inner(child)
                    continue
                self.record_namespace[scope + child["name"]] = scope
                self.record(child, scope + child["name"])
            else:
                self.skip(child)

    def skip_inner(self, node):
        for child in node.get("inner", []):
            self.skip(child)

    @staticmethod
    def out_of_line(fn):
        if fn.get("inline") or fn.get("constexpr") or fn.get("isImplicit"):
            return False
        if fn.get("explicitlyDeleted") or fn.get("explicitlyDefaulted") or fn.get("pure"):
            return False
        return not any(c.get("kind") == "CompoundStmt" for c in fn.get("inner", []))

    @staticmethod
    def linked_variable(var, member):
        if var.get("constexpr") or var.get("inline") or var.get("init") or var.get("isImplicit"):
            return False
        if member:
            return var.get("storageClass") == "static"
        if var.get("storageClass") == "static":
            return False
        # A const variable without extern is the header's own copy.
        return var.get("storageClass") == "extern" or not var["type"]["qualType"].startswith("const ")

    def function(self, fn, scope, record):
        name = scope + fn["name"]
        # A va_list parameter is printed as what it decays to.
        fn_type = re.sub(r"(struct )?__va_list_tag \*", "va_list", fn["type"]["qualType"])
        if record is None or fn.get("storageClass") == "static":
            pointer = insert_declarator(fn_type, "*")
        else:
            pointer = insert_declarator(fn_type, "%s::*" % record)
        # An overload is picked by its type, spelled as the header wrote it,
        # so the cast is compiled where the header's names are in scope.
        self.uses.append((self.namespace_of(scope, record), record, "static_cast<%s>(&%s)" % (pointer, name),
                          "%s %s" % (name, fn_type), name))

    def namespace_of(self, scope, record):
        return scope if record is None else self.record_namespace[record]

    def record(self, node, qualified):
        self.note_locs(node)
        public = node.get("tagUsed") != "class"
        polymorphic = False
        entry = self.records.setdefault(qualified, Record())
        entry.exported = any(c.get("kind") == "VisibilityAttr" for c in node.get("inner", []))
        entry.mentions.update(b["type"]["qualType"] for b in node.get("bases", []) if b.get("access") == "public")
        outer = self.uses
        self.uses = entry.uses
        for child in node.get("inner", []):
            kind = child.get("kind")
            if kind == "AccessSpecDecl":
                public = child.get("access") == "public"
                self.note_locs(child)
                continue
            self.note_locs(child)
            if kind in ("CXXMethodDecl", "CXXDestructorDecl") and child.get("virtual"):
                polymorphic = True
            if not public or child.get("isImplicit"):
                self.skip_inner(child)
                continue
            if kind in ("CXXMethodDecl", "VarDecl", "FieldDecl"):
                entry.mentions.add(child["type"]["qualType"])
            if kind == "CXXMethodDecl":
                if self.ours() and self.out_of_line(child) and not child.get("virtual"):
                    self.function(child, qualified + "::", qualified)
            elif kind == "CXXDestructorDecl":
                if self.ours() and self.out_of_line(child):
                    self.uses.append((self.record_namespace[qualified], None,
                                      "+[](%s* p) { p->%s::%s(); }" % (qualified, qualified, child["name"]),
                                      "%s::%s()" % (qualified, child["name"])))
            elif kind == "VarDecl":
                if self.ours() and self.linked_variable(child, True):
                    self.uses.append((self.record_namespace[qualified], None, "&%s::%s" % (qualified, child["name"]),
                                      "%s::%s" % (qualified, child["name"])))
            elif kind == "CXXRecordDecl" and child.get("completeDefinition") and "name" in child:
                self.record_namespace[qualified + "::" + child["name"]] = self.record_namespace[qualified]
                self.record(child, qualified + "::" + child["name"])
                continue
            self.skip_inner(child)
        if polymorphic and self.ours():
            self.uses.append((self.record_namespace[qualified], None, "&typeid(%s)" % qualified,
                              "typeinfo for %s" % qualified))
        self.uses = outer
        # A public nested class is as reachable as the class around it.
        entry.mentions.update(q for q in self.records if q.startswith(qualified + "::"))

    def reachable_uses(self):
        """The uses of the classes a consumer can reach: those the library
        exports, and those the public signatures of reachable declarations
        name (a getter's result, a parameter, a public base). Classes an
        installed header holds only as private members stay out."""
        by_name = {}
        for qualified in self.records:
            by_name.setdefault(qualified.split("::")[-1], []).append(qualified)
        # A qualified name reaches its last part (A::Phase is not A).
        words = lambda texts: {w for t in texts for w in re.findall(r"[A-Za-z_]\w*(?![\w:])", t)}
        todo = [q for q, r in self.records.items() if r.exported]
        todo += [q for w in words(self.mentions) for q in by_name.get(w, [])]
        reached = set()
        while todo:
            qualified = todo.pop()
            if qualified in reached:
                continue
            reached.add(qualified)
            record = self.records[qualified]
            todo += [q for w in words(record.mentions) for q in by_name.get(w, [])]
            todo += [q for q in self.records if q.startswith(qualified + "::")]
        uses = list(self.uses)
        for qualified in sorted(reached):
            uses += self.records[qualified].uses
        return uses, sorted(set(self.records) - reached)


def insert_declarator(fn_type, declarator):
    """'int (char) const' with '*' gives 'int (*)(char) const'."""
    depth = 0
    # The parameter list is the last top-level parenthesis but for a
    # trailing noexcept(...) or throw(...).
    tail = re.search(r"\s*(noexcept(\(.*\))?|throw\(.*\))?\s*$", fn_type)
    body = fn_type[:tail.start()] if tail.group(1) else fn_type
    suffix = fn_type[len(body):]
    quals = re.search(r"(\s*(const|volatile|&&|&))*$", body)
    core, quals = body[:quals.start()], body[quals.start():]
    for i in range(len(core) - 1, -1, -1):
        if core[i] == ")":
            depth += 1
        elif core[i] == "(":
            depth -= 1
            if depth == 0:
                return "%s(%s)%s%s%s" % (core[:i], declarator, core[i:], quals, suffix)
    raise ValueError("not a function type: " + fn_type)


def main():
    include_dir, out = sys.argv[1], sys.argv[2]
    flags = sys.argv[sys.argv.index("--") + 1:]
    headers = sorted(os.listdir(os.path.join(include_dir, "voro")))
    collector = Collector()
    for start_file, decl in dump_top_level_decls(flags, include_dir, headers):
        collector.file = start_file
        wrapper = {"inner": [decl]}
        collector.namespace(wrapper, "")
    uses, unreached = collector.reachable_uses()
    seen = set()
    lines = ["// Generated from the installed headers: names every declaration they",
             "// let a consumer reach, so that linking fails on any not exported.",
             "#include <typeinfo>"]
    lines += ["#include <voro/%s>" % h for h in headers]
    lines += ["", "template <typename T> void Keep(T p) {", "  static volatile T sink;", "  sink = p;", "}", ""]
    calls = []
    for use in uses:
        namespace, record, expr, label = use[:4]
        if expr in seen:
            continue
        seen.add(expr)
        n = len(seen)
        opened = [part for part in namespace.split("::") if part]
        lines.append("// %s" % label)
        lines.append("".join("namespace %s { " % part for part in opened))
        if record is None:
            lines.append("void Take%d() { Keep(%s); }" % (n, expr))
            calls.append("  %sTake%d();" % (namespace, n))
        else:
            # Inside a class derived from the one declaring it, the header's
            # own names for its member types are found.
            lines.append("struct Take%d : %s { static void Take() { Keep(%s); } };" % (n, record, expr))
            calls.append("  %sTake%d::Take();" % (namespace, n))
        lines.append("}" * len(opened))
    lines += ["", "int main() {"] + calls + ["  return 0;", "}", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))
    print("%d declarations; classes held only as private members: %s" % (len(seen), " ".join(unreached)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Every function that returns a result type says [[nodiscard]], so the compiler (warnings are
errors) refuses a call that drops a failure.

A result type is `tl::expected` or one of the tree's aliases of it (`Result`, `FsResult`, ...,
found in the sources by their `using X = tl::expected<...>` lines). The checker reads the
declarations at namespace and class scope of the headers and the source files; function bodies
are skipped. An out-of-line definition (`Result<T> Class::name(...)`), a definition whose
header declares the name and a friend declaration are covered by the function's own declaration.

Run with --fix to add the attribute where it is missing (the checker's own list of places)."""
import os
import re
import sys
import tempfile
import unittest

ROOTS = ["base", "platform", "packages", "src", "tools", "app"]
EXTENSIONS = (".h", ".cc", ".hpp")
# Spelled without an alias line of the form the alias scan reads.
BASE_RESULT_TYPES = {"expected"}
SPECIFIERS = {"static", "inline", "virtual", "constexpr", "consteval", "friend", "explicit",
              "extern"}
ACCESS = {"public", "private", "protected"}

TOKEN = re.compile(r"\[\[|\]\]|::|->|[A-Za-z_]\w*|\d[\w.']*|\S")


def blank(text):
    """The text with comments, literals and preprocessor lines replaced by spaces (offsets and
    newlines kept); a literal leaves a one-character placeholder."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def clear(a, b, keep=None):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "
        if keep is not None:
            out[a] = keep

    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and not (text[j] == "\n" and text[j - 1] != "\\"):
                j += 1
            clear(i, j)
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t":
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            clear(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            clear(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            j = text.find(")" + delimiter + '"', open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            clear(i, j, '"')
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator: 1'000
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            clear(i, min(j + 1, n), '"')
            i = j + 1
        else:
            i += 1
    return "".join(out)


def tokens(text):
    return [(m.group(0), m.start()) for m in TOKEN.finditer(blank(text))]


def result_aliases(texts):
    """Names of the aliases of tl::expected (and of aliases of those) in the given sources."""
    names = set(BASE_RESULT_TYPES)
    pattern = re.compile(r"using\s+(\w+)\s*=\s*(?:typename\s+)?(?:::)?(?:\w+::)*(\w+)\s*<")
    changed = True
    found = [pattern.findall(blank(t)) for t in texts]
    while changed:
        changed = False
        for pairs in found:
            for alias, target in pairs:
                if target in names and alias not in names:
                    names.add(alias)
                    changed = True
    plain = re.compile(r"using\s+(\w+)\s*=\s*(?:::)?(?:\w+::)*(?:expected)\s*<")
    for t in texts:
        names.update(plain.findall(blank(t)))
    return names


def skip_angles(toks, i):
    """Index after the <...> group that starts at toks[i] (which is "<")."""
    depth = 0
    while i < len(toks):
        t = toks[i][0]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif t in "({[":
            i = skip_group(toks, i) - 1
        elif t in ";{}":
            return i
        i += 1
    return i


def skip_group(toks, i):
    """Index after the bracketed group that starts at toks[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    close = pairs[toks[i][0]]
    opener = toks[i][0]
    depth = 0
    while i < len(toks):
        t = toks[i][0]
        if t == opener:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def read_type(toks, i, results):
    """If a result type starts at toks[i], the index after it; else None."""
    j = i
    if j < len(toks) and toks[j][0] == "::":
        j += 1
    name = None
    while j < len(toks) and re.match(r"[A-Za-z_]", toks[j][0]):
        name = toks[j][0]
        if j + 1 < len(toks) and toks[j + 1][0] == "::":
            j += 2
            continue
        j += 1
        break
    if name is None or name not in results:
        return None
    if j < len(toks) and toks[j][0] == "<":
        j = skip_angles(toks, j)
    return j


def read_declarator(toks, j):
    """If a function declarator-id and "(" start at toks[j]: (qualified, name, index of "(")."""
    parts = []
    while j < len(toks):
        t = toks[j][0]
        if t == "operator":
            k = j + 1
            while k < len(toks) and toks[k][0] != "(":
                k += 1
            if k + 1 < len(toks) and toks[k + 1][0] == ")":
                k += 2  # operator()
                while k < len(toks) and toks[k][0] != "(":
                    k += 1
            parts.append("operator")
            return len(parts) > 1, "operator", k
        if not re.match(r"[A-Za-z_]", t) or t in SPECIFIERS:
            return None
        parts.append(t)
        j += 1
        if j < len(toks) and toks[j][0] == "<" and len(parts) > 0 and j + 1 < len(toks):
            j = skip_angles(toks, j)
        if j < len(toks) and toks[j][0] == "::":
            j += 1
            continue
        break
    if j < len(toks) and toks[j][0] == "(" and parts:
        return len(parts) > 1, parts[-1], j
    return None


def statement_declares(toks, start, end, results):
    """Reads the statement toks[start:end] at declaration scope. Returns None, or a dict with the
    function's name, whether it is qualified, whether it says [[nodiscard]], the offset where the
    attribute goes and the offset of the type."""
    i = start
    insert_at = None
    nodiscard = False
    while i < end:
        t = toks[i][0]
        if t == "template" and i + 1 < end and toks[i + 1][0] == "<":
            i = skip_angles(toks, i + 1)
            continue
        if t == "requires":
            return None
        if insert_at is None:
            insert_at = toks[i][1]
        if t == "[[":
            k = i
            while k < end and toks[k][0] != "]]":
                if toks[k][0] == "nodiscard":
                    nodiscard = True
                k += 1
            i = k + 1
            continue
        if t in SPECIFIERS:
            i += 1
            continue
        break
    if i >= end:
        return None
    static = any(toks[k][0] == "static" for k in range(start, i))
    friend = any(toks[k][0] == "friend" for k in range(start, i))
    after_type = read_type(toks, i, results)
    trailing = False
    if after_type is None:
        if toks[i][0] != "auto":
            return None
        decl = read_declarator(toks, i + 1)
        if decl is None:
            return None
        close = skip_group(toks, decl[2])
        k = close
        while k < end and toks[k][0] in {"const", "noexcept", "&", "&&", "override", "final"}:
            k += 1
        if k >= end or toks[k][0] != "->" or read_type(toks, k + 1, results) is None:
            return None
        trailing = True
    else:
        decl = read_declarator(toks, after_type)
        if decl is None:
            return None
    qualified, name, _ = decl
    return {"name": name, "qualified": qualified, "nodiscard": nodiscard, "static": static,
            "friend": friend,
            "insert_at": insert_at, "type_at": toks[i][1], "trailing": trailing}


def scope_kind(toks, start, brace):
    """Whether the "{" at toks[brace] opens a scope of declarations (namespace, class) or a body
    or initializer to skip ("decl", "skip"), and whether it is an unnamed namespace."""
    prefix = []
    i = start
    while i < brace:
        t = toks[i][0]
        if t == "template" and i + 1 < brace and toks[i + 1][0] == "<":
            i = skip_angles(toks, i + 1)
            continue
        if t == "(" or t == "=":
            break
        prefix.append(t)
        i += 1
    if "enum" in prefix:
        return "skip", False
    if "namespace" in prefix:
        return "decl", prefix[-1] == "namespace"
    if any(t in {"class", "struct", "union"} for t in prefix):
        return "decl", False
    if prefix[:1] == ["extern"] and prefix[1:2] == ['"']:
        return "decl", False
    return "skip", False


def declarations(text, results):
    """The result-returning function declarations of a source text, each with its line and
    whether it sits in an unnamed namespace."""
    toks = tokens(text)
    found = []
    # Stack of (kind, unnamed namespace) per open "{".
    stack = [("decl", False)]
    start = 0
    i = 0
    while i < len(toks):
        t = toks[i][0]
        kind = stack[-1][0]
        if kind == "skip":
            if t == "{":
                stack.append(("skip", False))
            elif t == "}":
                stack.pop()
                if stack[-1][0] == "decl":
                    start = i + 1
            i += 1
            continue
        if t in ACCESS and i + 1 < len(toks) and toks[i + 1][0] == ":":
            i += 2
            start = i
            continue
        if t in {"(", "["}:
            i = skip_group(toks, i)
            continue
        if t == "<" and i > start and toks[i - 1][0] == "template":
            i = skip_angles(toks, i)
            continue
        if t in {";", "{", "}", "="} or (t == ":" and start < i):
            if t != ":" or stack[-1][0] == "decl":
                declared = statement_declares(toks, start, i, results) if start < i else None
                # A friend declaration takes no attribute; the function's own declaration does.
                if declared is not None and declared["friend"] and t == ";":
                    declared = None
                if declared is not None:
                    declared["unnamed"] = any(u for _, u in stack)
                    declared["line"] = text.count("\n", 0, declared["type_at"]) + 1
                    found.append(declared)
            if t == "{":
                stack.append(scope_kind(toks, start, i))
                start = i + 1
            elif t == "}":
                if len(stack) > 1:
                    stack.pop()
                start = i + 1
            elif t == ";":
                start = i + 1
            else:
                # "=" (default, initializer, = 0, = delete) or ":" (member initializers, base
                # list): the statement ends at the next ";" or "{" at this level.
                k = i + 1
                while k < len(toks) and toks[k][0] not in {";", "{", "}"}:
                    if toks[k][0] in {"(", "["}:
                        k = skip_group(toks, k)
                        continue
                    k += 1
                if k < len(toks) and toks[k][0] == "{":
                    stack.append(scope_kind(toks, start, k) if t == ":" else ("skip", False))
                    start = k + 1
                    i = k + 1
                    continue
                start = k + 1
                i = k + 1
                continue
        i += 1
    return found


def source_files(root):
    for top in ROOTS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith(EXTENSIONS):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def scan(root):
    """(every result-returning declaration, the ones lacking [[nodiscard]]) of the tree."""
    texts = {}
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            texts[path] = f.read()
    results = result_aliases(texts.values())
    all_found = []
    header_names = set()
    per_file = {}
    for path, text in texts.items():
        found = declarations(text, results)
        per_file[path] = found
        if not path.endswith(".cc"):
            header_names.update(d["name"] for d in found)
    missing = []
    for path, found in per_file.items():
        for d in found:
            if d["qualified"]:
                continue  # an out-of-line member: its class declares it
            if path.endswith(".cc") and not d["unnamed"] and not d["static"] and d["name"] in header_names:
                continue  # its header declares it
            all_found.append((path, d))
            if not d["nodiscard"]:
                missing.append((path, d))
    return all_found, missing


def fix(root, missing):
    by_path = {}
    for path, d in missing:
        by_path.setdefault(path, []).append(d["insert_at"])
    for path, offsets in by_path.items():
        full = os.path.join(root, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        for offset in sorted(set(offsets), reverse=True):
            text = text[:offset] + "[[nodiscard]] " + text[offset:]
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def report(missing):
    return [f"{path}:{d['line']}: {d['name']}" for path, d in missing]


class NoDiscard(unittest.TestCase):
    SOURCE = "."

    def test_every_result_returning_function_is_nodiscard(self):
        found, missing = scan(self.SOURCE)
        self.assertGreater(len(found), 100, "the checker no longer sees the tree's declarations")
        self.assertEqual(report(missing), [])

    def test_checker_sees_each_form_of_declaration(self):
        # A planted tree: each line names whether the checker must hold it.
        header = """
#pragma once
#include <tl/expected.hpp>
namespace lm {
template <class T> using Result = tl::expected<T, int>;
template <class T> using AreaResult = Result<T>;
Result<int> plain(int a);                          // caught
[[nodiscard]] Result<int> held(int a);
inline Result<void> inline_one() { return {}; }    // caught
template <class T> Result<T> templated(T t);       // caught
template <class T> [[nodiscard]] Result<T> templated_held(T t);
tl::expected<std::string, int>                     // caught
multi_line(const std::string& a,
           int b);
AreaResult<std::vector<int>> alias_of_alias();     // caught
auto trailing(int a) -> Result<int>;               // caught
int not_a_result(Result<int> r);
using Handler = Result<int> (*)(int);
// Result<int> in_a_comment();
const char* text = "Result<int> in_a_string();";
struct Holder {
  Result<int> member() const;                      // caught
  [[nodiscard]] virtual Result<int> held_virtual() = 0;
  static Result<Holder> make(int a);               // caught
  Result<int> value_;
  friend Result<int> plain(int a);
  std::function<Result<int>(int)> callback_;
 private:
  Result<int> private_one() { Result<int> local(1); return local; } // caught
};
enum class E { kA, kB };
}
"""
        source = """
#include "planted.h"
namespace lm {
namespace {
Result<int> helper(int a) { return a; }            // caught
[[nodiscard]] Result<int> helper_held(int a) { return a; }
}
static Result<int> file_local(int a) { return a; } // caught
Result<int> plain(int a) { Result<int> r(a); return r; }
Result<int> Holder::member() const { return 1; }
}
"""
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "planted.h"), "w", encoding="utf-8") as f:
                f.write(header)
            with open(os.path.join(root, "src", "planted.cc"), "w", encoding="utf-8") as f:
                f.write(source)
            found, missing = scan(root)
            expected = []
            for path, text in (("src/planted.cc", source), ("src/planted.h", header)):
                for number, line in enumerate(text.split("\n"), start=1):
                    if line.endswith("// caught"):
                        expected.append(f"{path}:{number}: caught")
            got = [f"{path}:{d['line']}: caught" for path, d in missing]
            self.assertEqual(sorted(got), sorted(expected), report(missing))
            self.assertEqual(len(found), len(missing) + 4)
            # The fix makes the planted tree pass and keeps it compiling as text.
            fix(root, missing)
            self.assertEqual(scan(root)[1], [])
            with open(os.path.join(root, "src", "planted.h"), encoding="utf-8") as f:
                fixed = f.read()
            self.assertIn("template <class T> [[nodiscard]] Result<T> templated(T t);", fixed)
            self.assertIn("[[nodiscard]] static Result<Holder> make(int a);", fixed)
            self.assertIn("[[nodiscard]] inline Result<void> inline_one()", fixed)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--fix":
        root = args[1] if len(args) > 1 else "."
        found, missing = scan(root)
        fix(root, missing)
        print("\n".join(report(missing)))
        print(f"{len(missing)} of {len(found)} declarations given [[nodiscard]]")
        sys.exit(0)
    if args and args[0] == "--list":
        root = args[1] if len(args) > 1 else "."
        found, missing = scan(root)
        print("\n".join(report(missing)))
        print(f"{len(missing)} of {len(found)} result-returning declarations lack [[nodiscard]]")
        sys.exit(0)
    if args:
        NoDiscard.SOURCE = args[0]
    unittest.main(argv=sys.argv[:1])

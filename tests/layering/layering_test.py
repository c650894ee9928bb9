#!/usr/bin/env python3
"""The layers of the tree and the link graph keep their direction.

Includes: a file may include its own layer and the layers below it; packages of one layer do not
include each other except along the declared package edges. The application's areas (the folders
of src/) are layers of their own, each with its library in src/CMakeLists.txt: the context object
at the bottom, the areas' command bodies above it, the dispatcher above those and start-up on
top; an area reaches the platform only through its interfaces. The platform layer's own files
(the interfaces and the portable shell core, outside linux/ and gtk/) include no toolkit header.
Links: the pure packages, the application library and their tests against fakes link no
operating-system service library (libsecret, tss2, GIO, GTK/WebKit, brotli)."""
import os
import re
import sys
import tempfile
import unittest

SOURCE = sys.argv[1] if len(sys.argv) > 1 else "."
BUILD = sys.argv[2] if len(sys.argv) > 2 else None

# Rank of each folder; a file includes only folders of a lower rank or its own folder.
LAYERS = {
    "base": 0,
    "platform": 1,
    "packages/lm-path": 2,
    "packages/lm-core": 2,
    "packages/loamstead-rdp-crypto": 2,
    "packages/loamstead-pty-core": 2,
    "packages/lm-relay": 3,
    "packages/loamstead-rdp-session": 3,
    "platform/linux": 4,
    "platform/gtk": 4,
    # The application's areas, one library each (src/CMakeLists.txt lists them in this order).
    "src/core": 5,
    "src/agent_relay": 6,
    "src/build_env": 6,
    "src/capability": 6,
    "src/deep_link": 6,
    "src/device_factor": 6,
    "src/fs": 6,
    "src/rdp": 6,
    "src/window_state": 6,
    "src/plugins": 7,
    "src/commands": 8,
    "src/app": 9,
    "tools": 10,
    "app": 11,
}
# Folders a layer may not include although they rank below it (user prefix, used prefix): the
# application reaches the Linux and GTK implementations only through the platform interfaces.
FORBIDDEN = {
    ("src", "platform/linux"),
    ("src", "platform/gtk"),
}
# The library of each area in src/CMakeLists.txt (lm::app_<name>) when it is not the folder's name.
AREA_LIBRARIES = {"src/app": "startup"}
# Include roots below packages/ and the folder each names.
PACKAGE_ROOTS = {
    "lm-path": "packages/lm-path",
    "lm-core": "packages/lm-core",
    "loamstead-rdp-crypto": "packages/loamstead-rdp-crypto",
    "loamstead-pty-core": "packages/loamstead-pty-core",
    "lm-relay": "packages/lm-relay",
    "loamstead-rdp-session": "packages/loamstead-rdp-session",
}
# Package edges within the package layers (user -> used).
PACKAGE_EDGES = {
    ("packages/lm-relay", "packages/lm-core"),
    ("packages/lm-relay", "packages/loamstead-pty-core"),
    ("packages/loamstead-rdp-session", "packages/loamstead-rdp-crypto"),
}
OS_LIBRARIES = re.compile(r"libsecret-1|libtss2-|libgio-2\.0|libgtk-3|libwebkit2gtk|libbrotli")
PURE_TARGETS = ["lm_path", "lm_core", "lm_rdp_crypto", "lm_pty_core", "lm_relay", "lm_rdp_session"]
PURE_TESTS = ["base_test", "path_test", "core_test", "core_net_peer_test", "rdp_crypto_test",
              "pty_core_test", "relay_test", "rdp_session_identity_test",
              # The application library's tests against fakes: lm::app links no OS service either.
              "rdp_session_records_test", "rdp_test", "fs_test", "fs_crash_test", "device_factor_test",
              "agent_relay_test",
              # The portable shell core, as a second backend or a fake would link it.
              "platform_unit_test"]
# The system headers of the toolkits and of GLib below them, which only platform/gtk and
# platform/linux may include.
TOOLKIT_HEADER = re.compile(r"^#include <((?:gtk|gdk|gdk-pixbuf|webkit2|jsc|glib|gio|cairo|pango)[-/.][^>]*)>",
                            re.M)


def folder_of(path):
    best = None
    for folder in LAYERS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def include_folder(include):
    first = include.split("/", 1)[0]
    return PACKAGE_ROOTS.get(first) or folder_of(include)


def under(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def include_problem(path, include):
    """Why the file at path may not include include, or None."""
    own = folder_of(path)
    used = include_folder(include)
    if own is None or used is None or used == own:
        return None
    if any(under(own, user) and under(used, target) for user, target in FORBIDDEN):
        return f"{path} includes {include} (platform implementation)"
    if LAYERS[used] > LAYERS[own]:
        return f"{path} includes {include}"
    if LAYERS[used] == LAYERS[own] and (own, used) not in PACKAGE_EDGES:
        return f"{path} includes {include} (same layer)"
    return None


def upward_includes(root):
    found = set()
    for folder in LAYERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    for include in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                        problem = include_problem(path, include)
                        if problem is not None:
                            found.add(problem)
    return sorted(found)


def toolkit_includes(root):
    """Toolkit headers included by the platform layer's portable files."""
    found = []
    for dirpath, _, files in os.walk(os.path.join(root, "platform")):
        for name in files:
            path = os.path.relpath(os.path.join(dirpath, name), root)
            if not name.endswith((".cc", ".h")) or folder_of(path) != "platform":
                continue
            with open(os.path.join(root, path), encoding="utf-8") as f:
                found += [f"{path} includes <{header}>" for header in TOOLKIT_HEADER.findall(f.read())]
    return sorted(found)


def unused_package_edges(root):
    """Declared package edges no include of the user's files takes: left over from code that moved."""
    used = set()
    for user, _ in PACKAGE_EDGES:
        for dirpath, _, files in os.walk(os.path.join(root, user)):
            for name in files:
                if not name.endswith((".cc", ".h")):
                    continue
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    for include in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                        used.add((user, include_folder(include)))
    return sorted(f"{user} -> {target}" for user, target in PACKAGE_EDGES - used)


def unranked_areas(root):
    """Folders of src/ the layer table does not rank."""
    src = os.path.join(root, "src")
    return sorted(f"src/{name}" for name in os.listdir(src)
                  if os.path.isdir(os.path.join(src, name)) and f"src/{name}" not in LAYERS)


def area_library(folder):
    return "app_" + AREA_LIBRARIES.get(folder, folder.split("/", 1)[1])


def library_edges_against_layers(cmake_text):
    """Links between the areas' libraries that do not point down the layer table."""
    folders = {area_library(f): f for f in LAYERS if f.startswith("src/")}
    found = []
    calls = re.findall(r"^(lm_app_area|lm_library)\((.*?)\)", cmake_text, re.M | re.S)
    for helper, call in calls:
        name = re.match(r"\s*NAME\s+(\w+)", call)
        if name is None:
            continue
        # lm_app_area names its library without the app_ prefix.
        library = ("app_" if helper == "lm_app_area" else "") + name.group(1)
        if library not in folders:
            continue
        user = folders[library]
        for used_name in re.findall(r"lm::(app_\w+)", call):
            used = folders.get(used_name)
            if used is None:
                found.append(f"lm::{library} links lm::{used_name}, an unknown area")
            elif LAYERS[used] >= LAYERS[user]:
                found.append(f"lm::{library} links lm::{used_name}")
    return found


def area_libraries(cmake_text):
    """The libraries src/CMakeLists.txt makes for the areas."""
    made = {"app_" + n for n in re.findall(r"^lm_app_area\(NAME (\w+)", cmake_text, re.M)}
    return made | set(re.findall(r"^lm_library\(NAME (app_\w+)", cmake_text, re.M))


class Layering(unittest.TestCase):
    def test_includes_point_down(self):
        self.assertEqual(upward_includes(SOURCE), [])

    def test_include_checker_sees_an_upward_include(self):
        # The checker itself: a package file naming the application library is caught.
        self.assertEqual(include_folder("src/app/run.h"), "src/app")
        self.assertGreater(LAYERS[include_folder("src/app/run.h")], LAYERS[folder_of("packages/lm-core/x.cc")])
        self.assertEqual(include_folder("lm-relay/relay_session.h"), "packages/lm-relay")

    def test_include_checker_knows_the_direction_of_the_areas(self):
        # A planted tree: each file includes one header; the comment says whether that may stand.
        planted = {
            "src/rdp/a.h": ("src/commands/app_handle.h", "src/rdp/a.h includes src/commands/app_handle.h"),
            "src/fs/b.cc": ("src/commands/dispatcher.h", "src/fs/b.cc includes src/commands/dispatcher.h"),
            "src/fs/c.cc": ("src/rdp/session_args.h", "src/fs/c.cc includes src/rdp/session_args.h (same layer)"),
            "src/core/d.h": ("src/fs/entry.h", "src/core/d.h includes src/fs/entry.h"),
            "src/plugins/e.cc": ("src/commands/arms.h", "src/plugins/e.cc includes src/commands/arms.h"),
            "src/commands/f.cc": ("src/app/run.h", "src/commands/f.cc includes src/app/run.h"),
            "src/deep_link/g.cc": ("platform/gtk/shell.h",
                                   "src/deep_link/g.cc includes platform/gtk/shell.h (platform implementation)"),
            "packages/lm-core/h.cc": ("src/core/state_map.h", "packages/lm-core/h.cc includes src/core/state_map.h"),
            # Allowed: down the areas, to the platform interfaces and the packages, within the folder.
            "src/commands/i.cc": ("src/rdp/session_args.h", None),
            "src/rdp/j.cc": ("src/core/app_handle.h", None),
            "src/plugins/k.cc": ("src/fs/root_dir.h", None),
            "src/app/l.cc": ("src/commands/dispatcher.h", None),
            "src/fs/m.cc": ("platform/fs_scope.h", None),
            "src/rdp/n.cc": ("loamstead-rdp-session/session_error.h", None),
            "src/fs/o.cc": ("src/fs/entry.h", None),
            "tools/p.cc": ("platform/linux/linux_platform.h", None),
        }
        with tempfile.TemporaryDirectory() as root:
            for path, (include, _) in planted.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(f'#include "{include}"\n')
            expected = sorted(problem for _, problem in planted.values() if problem is not None)
            self.assertEqual(upward_includes(root), expected)

    def test_the_portable_platform_files_include_no_toolkit(self):
        self.assertEqual(toolkit_includes(SOURCE), [])
        planted = {
            "platform/shell_core.cc": "#include <gtk/gtk.h>\n#include <map>\n",
            "platform/a.h": "#include <webkit2/webkit2.h>\n#include <glib.h>\n#include <gio/gio.h>\n",
            "platform/gtk/bridge.cc": "#include <webkit2/webkit2.h>\n",
            "platform/linux/b.cc": "#include <gio/gio.h>\n",
        }
        with tempfile.TemporaryDirectory() as root:
            for path, text in planted.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            self.assertEqual(toolkit_includes(root),
                             ["platform/a.h includes <gio/gio.h>", "platform/a.h includes <glib.h>",
                              "platform/a.h includes <webkit2/webkit2.h>",
                              "platform/shell_core.cc includes <gtk/gtk.h>"])

    def test_every_declared_package_edge_is_taken(self):
        # An edge nothing takes would let a new include through unreviewed.
        self.assertEqual(unused_package_edges(SOURCE), [])
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "packages", "lm-relay"))
            with open(os.path.join(root, "packages", "lm-relay", "a.cc"), "w", encoding="utf-8") as f:
                f.write('#include "lm-core/net/url.h"\n#include "lm-relay/a.h"\n')
            self.assertEqual(unused_package_edges(root),
                             ["packages/lm-relay -> packages/loamstead-pty-core",
                              "packages/loamstead-rdp-session -> packages/loamstead-rdp-crypto"])

    def test_every_area_of_src_is_ranked(self):
        # A new folder of src/ would otherwise escape the checks above.
        self.assertEqual(unranked_areas(SOURCE), [])
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", "fs"))
            os.makedirs(os.path.join(root, "src", "new_area"))
            self.assertEqual(unranked_areas(root), ["src/new_area"])

    def test_area_libraries_link_down_the_layers(self):
        with open(os.path.join(SOURCE, "src", "CMakeLists.txt"), encoding="utf-8") as f:
            cmake_text = f.read()
        self.assertEqual(library_edges_against_layers(cmake_text), [])
        # Every ranked area but the build-environment units has its library there.
        areas = {area_library(f) for f in LAYERS if f.startswith("src/") and f != "src/build_env"}
        self.assertEqual(area_libraries(cmake_text), areas)
        planted = ("lm_app_area(NAME fs DIR fs\n  PUBLIC_DEPS lm::base lm::app_commands)\n"
                   "lm_app_area(NAME rdp DIR rdp PUBLIC_DEPS lm::app_fs lm::app_core lm::app_nothing)\n"
                   "lm_app_area(NAME commands DIR commands PUBLIC_DEPS lm::app_rdp)\n")
        self.assertEqual(library_edges_against_layers(planted),
                         ["lm::app_fs links lm::app_commands", "lm::app_rdp links lm::app_fs",
                          "lm::app_rdp links lm::app_nothing, an unknown area"])

    @unittest.skipIf(BUILD is None, "no build folder given")
    def test_pure_link_lines_hold_no_os_service_library(self):
        with open(os.path.join(BUILD, "build.ninja"), encoding="utf-8") as f:
            ninja = f.read()
        missing = []
        for target in PURE_TESTS:
            match = re.search(r"^build [^\n]*/" + re.escape(target) + r":.*?\n((?:  .*\n)+)", ninja, re.M)
            if match is None:
                missing.append(target)
                continue
            libraries = re.search(r"LINK_LIBRARIES = (.*)", match.group(1))
            line = libraries.group(1) if libraries else ""
            self.assertIsNone(OS_LIBRARIES.search(line), f"{target} links {OS_LIBRARIES.findall(line)}")
        # A renamed or removed test would otherwise drop out of the check unnoticed.
        self.assertEqual(missing, [], "listed test executables not in build.ninja")
        for target in PURE_TARGETS:
            self.assertIn(f"{target}.a", ninja)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

#!/usr/bin/env python3
"""The layers of the tree and the link graph keep their direction.

Includes: a file may include its own layer and the layers below it; packages of one layer do not
include each other except along the declared package edges. Links: the pure packages, the
application library and their tests against fakes link no operating-system service library
(libsecret, tss2, GIO, GTK/WebKit, brotli)."""
import os
import re
import sys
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
    "src": 5,
    "tools": 6,
    "app": 7,
}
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
    ("packages/loamstead-rdp-session", "packages/lm-core"),
}
OS_LIBRARIES = re.compile(r"libsecret-1|libtss2-|libgio-2\.0|libgtk-3|libwebkit2gtk|libbrotli")
PURE_TARGETS = ["lm_path", "lm_core", "lm_rdp_crypto", "lm_pty_core", "lm_relay", "lm_rdp_session"]
PURE_TESTS = ["base_test", "path_test", "core_test", "core_net_peer_test", "rdp_crypto_test",
              "pty_core_test", "relay_test", "rdp_session_identity_test",
              # The application library's tests against fakes: lm::app links no OS service either.
              "rdp_session_records_test", "rdp_test", "fs_test", "fs_crash_test", "device_factor_test",
              "agent_relay_test"]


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


def upward_includes(root):
    found = []
    for folder in LAYERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                own = folder_of(path)
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    for include in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                        used = include_folder(include)
                        if used is None or used == own:
                            continue
                        if LAYERS[used] > LAYERS[own]:
                            found.append(f"{path} includes {include}")
                        elif LAYERS[used] == LAYERS[own] and (own, used) not in PACKAGE_EDGES:
                            found.append(f"{path} includes {include} (same layer)")
    return found


class Layering(unittest.TestCase):
    def test_includes_point_down(self):
        self.assertEqual(upward_includes(SOURCE), [])

    def test_include_checker_sees_an_upward_include(self):
        # The checker itself: a package file naming the application library is caught.
        self.assertEqual(include_folder("src/app/run.h"), "src")
        self.assertGreater(LAYERS[include_folder("src/app/run.h")], LAYERS[folder_of("packages/lm-core/x.cc")])
        self.assertEqual(include_folder("lm-relay/relay_session.h"), "packages/lm-relay")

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

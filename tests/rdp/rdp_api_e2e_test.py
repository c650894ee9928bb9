"""The remote-desktop API commands end to end: lm-invoke-local against the scripted REST server on
127.0.0.1:8787 (in a network namespace of this run's own), checking what goes on the wire and what
the page receives."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import own_network  # noqa: E402

own_network.enter()
from api_server import ApiTestServer  # noqa: E402

LM_INVOKE_LOCAL = sys.argv[1]
CAP = 1048576
HASH = "ab" * 32
NETWORK_HINT_START = "Check your internet connection and retry."


def invoke(*calls, env=None):
    lines = [json.dumps({"cmd": cmd, "args": args}) for cmd, args in calls]
    out = subprocess.run([LM_INVOKE_LOCAL], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=120, check=True, env=env)
    return [json.loads(line) for line in out.stdout.splitlines()]


def trust(token="tok", viewer="viewer-1", host="host-1", hash_=HASH, permissions=...):
    return ("rdp_trust_device", {"authToken": token, "viewerDeviceId": viewer, "hostDeviceId": host,
                                 "expectedPubkeyHash": hash_,
                                 "permissions": {"can_view": True} if permissions is ... else permissions})


def padded_json(size):
    """A bare JSON object of exactly `size` bytes."""
    frame = '{"pad":""}'
    return '{"pad":"' + "x" * (size - len(frame)) + '"}'


class ApiCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ApiTestServer(8787).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.reset()

    def header(self, request, name):
        values = [v for n, v in request["headers"] if n.lower() == name.lower()]
        return values[0] if values else None

    def network_message(self, answer):
        err = answer["err"]
        self.assertEqual(sorted(err), ["code", "hint", "message"])
        self.assertEqual(err["code"], "network_error", err)
        self.assertTrue(err["hint"].startswith(NETWORK_HINT_START), err["hint"])
        self.assertTrue(err["message"].startswith("network error: "), err)
        return err["message"][len("network error: "):]

    def test_trust_request_on_the_wire(self):
        answers = invoke(trust(permissions={"can_view": True, "can_audio": False}))
        self.assertEqual(answers, [{"ok": None}])
        [req] = self.server.requests
        self.assertEqual((req["method"], req["path"], req["query"]), ("POST", "/v1/rdp/devices/host-1/trust", ""))
        self.assertEqual(req["body"], '{"viewer_device_id":"viewer-1","expected_pubkey_hash":"' + HASH +
                         '","permissions":{"can_audio":false,"can_view":true}}')
        self.assertEqual(self.header(req, "Authorization"), "Bearer tok")
        self.assertEqual(self.header(req, "User-Agent"), "loamstead-rdp-session/0.1.0")
        self.assertEqual(self.header(req, "Content-Type"), "application/json")

    def test_untrust_and_end_session_are_deletes_with_bodies(self):
        answers = invoke(
            ("rdp_untrust_device", {"authToken": "", "viewerDeviceId": "v_1", "hostDeviceId": "h-2"}),
            ("rdp_end_session", {"authToken": "t", "sessionId": "s-1", "endReason": " \u200b\t "}),
            ("rdp_end_session", {"authToken": "t", "sessionId": "s-2", "endReason": "done\u202e" + "y" * 300}))
        self.assertEqual(answers, [{"ok": None}] * 3)
        untrust, end1, end2 = self.server.requests
        self.assertEqual((untrust["method"], untrust["path"]), ("DELETE", "/v1/rdp/devices/h-2/trust"))
        self.assertEqual(untrust["body"], '{"viewer_device_id":"v_1"}')
        self.assertEqual(self.header(untrust, "Authorization"), "Bearer ")
        self.assertEqual((end1["method"], end1["path"]), ("DELETE", "/v1/rdp/sessions/s-1"))
        self.assertEqual(end1["body"], '{"end_reason":"Loamstead remote window"}')
        self.assertEqual(json.loads(end2["body"]), {"end_reason": "done" + "y" * 252})

    def test_reply_rules(self):
        html = "<html>" + "e" * 294
        cases = [
            ("data null", {"status": 200, "body": '{"success":true,"data":null}'},
             "api: success=true but no data field"),
            ("no data", {"status": 200, "body": '{"success":true}'}, "api: success=true but no data field"),
            ("403 without error", {"status": 403, "body": '{"success":false}'},
             "api: success=false with no error envelope (403 Forbidden)"),
            ("502 html", {"status": 502, "body": html}, "api: HTTP 502 Bad Gateway: " + html[:256] + "\u2026"),
            ("unknown status", {"status": 799, "body": "nope"}, "api: HTTP 799 <unknown status code>: nope"),
            ("invalid utf-8 with error status", {"status": 500, "body_b64": base64.b64encode(b'{"a":"\xff"}').decode()},
             "read body: invalid utf-8: "),
            ("204 empty", {"status": 204, "body": ""}, "api: decode "),
            ("broken envelope on 2xx", {"status": 200, "body": '{"success":false,"error":"denied"}'}, "api: decode "),
            ("declared over cap", {"status": 200, "body": "{}", "content_length": CAP + 1},
             f"api: response Content-Length {CAP + 1} exceeds cap {CAP}"),
            ("chunked over cap", {"status": 200, "mode": "chunked", "body": padded_json(CAP + 1)},
             f"api: response body exceeds cap of {CAP} bytes"),
            ("close-delimited over cap", {"status": 200, "mode": "close", "body": padded_json(CAP + 1)},
             f"api: response body exceeds cap of {CAP} bytes"),
            ("closed mid-body", {"status": 200, "body": '{"success":true,"data":{"long":"' + "z" * 200 + '"}}',
                                 "close_after_body_bytes": 20}, "read body: "),
            ("redirect not followed", {"status": 302, "headers": [["Location", "http://127.0.0.1:8787/elsewhere"]],
                                       "body": ""}, "api: HTTP 302 Found: "),
        ]
        self.server.script(*[reply for _, reply, _ in cases])
        answers = invoke(*[trust() for _ in cases])
        for (name, _, want), answer in zip(cases, answers):
            with self.subTest(name):
                text = self.network_message(answer)
                if want.endswith(": ") or want.endswith("decode "):
                    self.assertTrue(text.startswith(want), text)
                else:
                    self.assertEqual(text, want)
        self.assertEqual(len(self.server.requests), len(cases), "a redirect must not be followed")

    def test_envelope_and_status(self):
        self.server.script(
            {"status": 500, "body": '{"success":true,"data":{}}'},
            {"status": 200, "body": '{"not":"an envelope"}'},
            {"status": 200, "mode": "length", "body": padded_json(CAP)},
            {"status": 200, "mode": "chunked", "chunk_size": 4096, "body": padded_json(CAP)},
            {"status": 403, "body": '{"success":false,"error":{"code":"FORBIDDEN","message":"no"}}'},
            {"status": 200, "body": '{"success":false,"error":{"code":"quota_exceeded","message":"m"}}'})
        answers = invoke(*[trust() for _ in range(6)])
        self.assertEqual(answers[:4], [{"ok": None}] * 4)
        self.assertEqual(answers[4], {"err": {
            "code": "FORBIDDEN", "hint": "You do not have the required permission. Ask your admin to grant you "
                                         "rdp.session.authorize.", "message": "api error (FORBIDDEN): no"}})
        self.assertEqual(answers[5]["err"]["code"], "quota_exceeded")
        self.assertTrue(answers[5]["err"]["hint"].startswith("Your organization has used its TURN relay quota"))

    def test_argument_rules_send_nothing(self):
        answers = invoke(
            trust(token="t" * 8193, viewer="bad id", host="x" * 129),
            trust(viewer="a.b", host=""),
            trust(host="é1"),
            trust(hash_="AB" * 32),
            trust(hash_="a" * 63),
            trust(permissions={"k": "v" * (8193 - 8)}),
            ("rdp_untrust_device", {"authToken": "t", "viewerDeviceId": "ok", "hostDeviceId": "a/b"}),
            ("rdp_end_session", {"authToken": "t", "sessionId": "s", "endReason": "é" * 513}),
            ("rdp_list_devices", {"authToken": "t" * 8193}))
        texts = [a["err"]["message"] for a in answers]
        self.assertEqual(texts, [
            "session error: auth_token exceeds max length (8193 > 8192)",
            "session error: invalid viewer_device_id: len=3",
            "session error: invalid host_device_id: len=3",
            "session error: expected_pubkey_hash must be 64 lowercase hex characters",
            "session error: expected_pubkey_hash must be 64 lowercase hex characters",
            "session error: permissions JSON exceeds max size (8193 > 8192)",
            "session error: invalid host_device_id: len=3",
            "session error: end_reason exceeds max length (1026 > 1024)",
            "session error: auth_token exceeds max length (8193 > 8192)",
        ])
        self.assertTrue(all(a["err"]["code"] == "session_error" for a in answers))
        self.assertEqual(self.server.requests, [])

    def test_permissions_at_the_size_limit_and_null(self):
        answers = invoke(trust(permissions={"k": "v" * (8192 - 8)}), trust(permissions=[]), trust(permissions=None))
        self.assertEqual(answers, [{"ok": None}] * 3)
        first, second, third = self.server.requests
        self.assertTrue(third["body"].endswith('"permissions":null}'))
        self.assertEqual(len(json.dumps(json.loads(first["body"])["permissions"], separators=(",", ":"))), 8192)
        self.assertTrue(second["body"].endswith('"permissions":[]}'))

    def test_device_list(self):
        devices = [
            {"id": "d1", "user_id": "u", "org_id": "o", "device_name": "One", "os_family": "windows",
             "os_version": "11", "app_version": "1.0.0", "capabilities": {"z": 1, "a": [True]},
             "pq_identity_pubkey_hash": HASH, "last_seen_at": "2024-05-01T00:00:00Z", "is_active": False},
            ["d2", None, None, "Two", "linux", None, None, None, "cd" * 32],
        ]
        self.server.script(
            {"status": 200, "body": json.dumps({"success": True, "data": {"devices": devices}})},
            {"status": 200, "body": '{"success":true,"data":{"devices":[]}}'},
            {"status": 200, "body": '{"devices":[]}'},
            {"status": 200, "body": '{"success":true,"data":{"devices":[{"id":"x","device_name":"n",'
                                    '"pq_identity_pubkey_hash":"h"}]}}'},
            {"status": 401, "body": '{"success":false,"error":{"code":"UNAUTHORIZED","message":"expired"}}'})
        answers = invoke(*[("rdp_list_devices", {"authToken": "tok"})] * 5)
        self.assertEqual(answers[0], {"ok": [
            {"id": "d1", "device_name": "One", "os_family": "windows", "last_seen_at": "2024-05-01T00:00:00Z",
             "capabilities": {"a": [True], "z": 1}, "pq_identity_pubkey_hash": HASH, "is_active": False},
            {"id": "d2", "device_name": "Two", "os_family": "linux", "last_seen_at": None, "capabilities": None,
             "pq_identity_pubkey_hash": "cd" * 32, "is_active": True}]})
        self.assertEqual(answers[1:3], [{"ok": []}, {"ok": []}])
        text = self.network_message(answers[3])
        self.assertTrue(text.startswith("api: decode ") and "devices" in text, text)
        self.assertEqual(answers[4]["err"], {"code": "UNAUTHORIZED", "hint": "Your session expired. Sign in again.",
                                             "message": "api error (UNAUTHORIZED): expired"})
        for req in self.server.requests:
            self.assertEqual((req["method"], req["target"], req["body"]), ("GET", "/v1/rdp/devices?is_active=true", ""))

    def test_summary_member_order_on_the_wire(self):
        self.server.script({"status": 200, "body": '{"success":true,"data":{"devices":[{"is_active":true,'
                                                   '"pq_identity_pubkey_hash":"h","os_family":"f",'
                                                   '"device_name":"n","id":"i"}]}}'})
        out = subprocess.run([LM_INVOKE_LOCAL], input='{"cmd":"rdp_list_devices","args":{"authToken":"t"}}\n',
                             capture_output=True, text=True, timeout=60, check=True).stdout
        self.assertEqual(out.strip(), '{"ok":[{"id":"i","device_name":"n","os_family":"f","last_seen_at":null,'
                                      '"capabilities":null,"pq_identity_pubkey_hash":"h","is_active":true}]}')


    def test_registration_sends_the_fingerprint_the_page_is_shown(self):
        # A private data folder and no Secret Service: this test's identity is its own.
        with tempfile.TemporaryDirectory() as data_home:
            env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
            env.update(XDG_DATA_HOME=data_home, XDG_RUNTIME_DIR="")
            self.server.script(
                {"status": 201, "body": {"success": True, "data": {"device_id": "dev-1", "registered_at": "2024-05-01"}}},
                {"status": 200, "body": {"device_id": "dev-1"}})
            local, first, again = invoke(
                ("rdp_get_local_identity", {"extra": 1}),
                ("rdp_register_self", {"deviceName": "  Work\u202e laptop  ", "authToken": "tok"}),
                ("rdp_register_self", {"deviceName": "", "authToken": "tok"}), env=env)
            later = invoke(("rdp_get_local_identity", {}), env=env)[0]
        summary = local["ok"]
        self.assertEqual(list(summary), ["kem_alg_id", "pubkey_hash_hex", "sig_alg_id", "valid_from", "valid_until"])
        self.assertEqual((summary["kem_alg_id"], summary["sig_alg_id"]), ("X25519+ML-KEM-768", "Ed25519+ML-DSA-65"))
        self.assertEqual(summary["valid_until"] - summary["valid_from"], 63072000)
        self.assertRegex(summary["pubkey_hash_hex"], "^[0-9a-f]{64}$")
        self.assertEqual(later, local, "a later process loads the same identity")
        fingerprint = summary["pubkey_hash_hex"]

        self.assertEqual(first, {"ok": {"id": "dev-1", "device_name": "  Work laptop  ", "os_family": "linux",
                                        "last_seen_at": "2024-05-01", "capabilities": None,
                                        "pq_identity_pubkey_hash": fingerprint, "is_active": True}})
        self.assertEqual(again["ok"]["device_name"], "Loamstead remote window")
        self.assertIsNone(again["ok"]["last_seen_at"])
        sent_first, sent_again = self.server.requests
        self.assertEqual((sent_first["method"], sent_first["path"]), ("POST", "/v1/rdp/devices"))
        body = sent_first["body"]
        self.assertEqual(list(json.loads(body)), [
            "device_identifier", "device_name", "os_family", "os_version", "app_version", "capabilities",
            "pq_kem_alg_id", "pq_sig_alg_id", "pq_identity_bundle"])
        self.assertIn('"capabilities":{"audio_codecs":"opus","can_run_agent":true,"max_fps":60,'
                      '"max_resolution":"1920x1080","video_codecs":["H264"]}', body)
        record = json.loads(body)
        self.assertEqual(record["device_identifier"], fingerprint)
        self.assertEqual(json.loads(sent_again["body"])["device_identifier"], fingerprint)
        self.assertEqual((record["os_family"], record["app_version"]), ("linux", "1.0.0"))
        self.assertTrue(record["os_version"])
        bundle = record["pq_identity_bundle"]
        self.assertEqual(list(bundle), ["version", "kem_alg_id", "sig_alg_id", "public_key_kem", "public_key_sig",
                                        "valid_from", "valid_until"])  # no signature_by_previous when minted
        self.assertEqual(bundle["version"], 1)
        self.assertEqual((bundle["valid_from"], bundle["valid_until"]), (summary["valid_from"], summary["valid_until"]))
        self.assertEqual(len(base64.b64decode(bundle["public_key_kem"], validate=True)) > 32, True)
        self.assertRegex(bundle["public_key_sig"], "^[A-Za-z0-9+/]+=*$")


class ClosedPort(unittest.TestCase):
    def test_unreachable_platform_names_the_path(self):
        answers = invoke(trust(),
                         ("rdp_untrust_device", {"authToken": "t", "viewerDeviceId": "v", "hostDeviceId": "h"}),
                         ("rdp_list_devices", {"authToken": "t"}),
                         ("rdp_end_session", {"authToken": "t", "sessionId": "s9", "endReason": "bye"}))
        prefixes = ["network error: POST /v1/rdp/devices/host-1/trust: ",
                    "network error: DELETE /v1/rdp/devices/h/trust: ",
                    "network error: GET http://127.0.0.1:8787/v1/rdp/devices?is_active=true: ",
                    "network error: DELETE /v1/rdp/sessions/s9: "]
        for answer, prefix in zip(answers, prefixes):
            self.assertEqual(answer["err"]["code"], "network_error")
            self.assertTrue(answer["err"]["message"].startswith(prefix), answer)


class HttpLibrary(unittest.TestCase):
    """The HTTP library is opened at the first request: one that is missing or of the wrong build
    is named in the answer, with what to install, and nothing is sent."""

    GNUTLS_BUILD = "/usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4"

    def answer_with(self, make_library):
        server = ApiTestServer(8787).start()
        try:
            with tempfile.TemporaryDirectory() as folder:
                make_library(os.path.join(folder, "libcurl.so.4"))
                env = dict(os.environ, LD_LIBRARY_PATH=folder)
                [answer] = invoke(("rdp_list_devices", {"authToken": "t"}), env=env)
                self.assertEqual(server.requests, [])
                return answer["err"]
        finally:
            server.stop()

    def test_a_library_that_cannot_be_loaded(self):
        def damaged(path):
            with open(path, "w") as f:
                f.write("not a library\n")
        err = self.answer_with(damaged)
        self.assertEqual(err["code"], "network_error")
        self.assertIn("the HTTP library cannot be loaded (", err["message"])
        self.assertIn("libcurl.so.4", err["message"])
        self.assertTrue(err["message"].endswith("install the package libcurl4 and try again"), err)

    @unittest.skipUnless(os.path.exists(GNUTLS_BUILD), "libcurl's GnuTLS build is not installed")
    def test_a_build_without_openssl(self):
        err = self.answer_with(lambda path: os.symlink(self.GNUTLS_BUILD, path))
        self.assertEqual(err["message"],
                         "network error: GET http://127.0.0.1:8787/v1/rdp/devices?is_active=true: the HTTP "
                         "library libcurl.so.4 is not libcurl's OpenSSL build (none of its functions is of "
                         "version CURL_OPENSSL_4); install the package libcurl4 and try again")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])

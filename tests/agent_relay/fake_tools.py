"""Fake local AI tools for the end-to-end tests: shell scripts that print each tool's output
shapes, chosen by the prompt (all of standard input). Each logs its arguments, then "<<<" and the
prompt, and for Claude the text of the system prompt file it was handed."""
import os
import stat

CLAUDE = r"""#!/bin/sh
prompt=$(cat)
printf '%s\n' "claude $* <<< $prompt" >> "$FAKE_TOOL_LOG"
for a; do
  case "$a" in --append-system-prompt-file=*) printf 'system: %s\n' "$(cat "${a#*=}")" >> "$FAKE_TOOL_LOG";; esac
done
case "$prompt" in
  slow)
    echo '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"working"}]}}'
    exec sleep 30 ;;
  fail)
    echo 'no credentials configured' >&2
    exit 3 ;;
  tree)
    # A tool that leaves processes behind: a shell with its own child in the tool's group, and
    # one in a session of its own, as a background task.
    sh -c 'sleep 300; :' &
    setsid sh -c 'sleep 300; :' &
    sleep 0.5
    echo '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"tree up"}]}}'
    wait ;;
  chatty)
    # 300-byte lines as fast as the shell can print them, for ever.
    text=$(printf '%250s' '' | tr ' ' x)
    while :; do
      echo "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"$text\"}]}}"
    done ;;
  flood)
    i=0
    while [ $i -lt 20000 ]; do
      echo "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"line $i key AKIAIOSFODNN7EXAMPLE\"}]}}"
      i=$((i+1))
    done ;;
  secrets)
    # Settings with hyphenated names, and private keys printed line by line: as plain lines, in
    # a JSON tool result and, with the first line falling out of the tail, on standard error.
    cat <<'EOF'
api-key=k3yValueHyph3n
X-API-KEY: h3aderValu3Xyz
openai-api-key = 0penAiValu3Q
-----BEGIN RSA PRIVATE KEY-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-128-CBC,3F17F5316E2BAC89

MIIEowIBAAKCAQEAx4ZqT0lG5hk1yJ8mWq3vK1bq8p2TnR5f6yXo9JcLz7u3Qe4w
Tm90QVJlYWxLZXlCb2R5TGluZVR3bw==
-----END RSA PRIVATE KEY-----
That was the RSA key.
-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
-----END OPENSSH PRIVATE KEY-----
-----BEGIN PGP PRIVATE KEY BLOCK-----
Comment: backup of the signing key

lQOYBGXkAbcBCADf9zXq2mN4bV5cX6zL7kJ8hG9fD0sA1qW2eR3tY4uI5oP6lK7j
=nHaM
-----END PGP PRIVATE KEY BLOCK-----
PuTTY-User-Key-File-3: ssh-ed25519
Encryption: none
Comment: eddsa-key-20240101
Public-Lines: 1
AAAAC3NzaC1lZDI1NTE5AAAAIFB1YmxpY1B1dHR5TGluZU9uZUZha2VGYWtlRmFr
Private-Lines: 1
AAAAIFByaXZhdGVQdXR0eUxpbmVGYWtlRmFrZUZha2VGYWtlRmFrZUZha2U
Private-MAC: 6f2cb1d5a8e4f1c2b3a4d5e6f708192a3b4c5d6e
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu-k","content":"-----BEGIN OPENSSH PRIVATE KEY-----\nSlNPTkJvZHlMaW5lT25lT2ZUaGVPcGVuU1NIS2V5RmFrZUZha2VGYWtlRmFrZQ\nSlNPTkJvZHlMaW5lVHdv\n"}]}}
Done.
EOF
    {
      echo '-----BEGIN EC PRIVATE KEY-----'
      for i in 1 2 3 4 5 6 7 8 9 10; do echo "U3RkZXJyQm9keUxpbmVPZlRoZUVDS2V5RmFrZUZha2VGYWtl$i"; done
      echo '-----END EC PRIVATE KEY-----'
      echo 'could not upload the key'
    } >&2
    exit 4 ;;
  *)
    cat <<'EOF'
{"type":"system","subtype":"init","session_id":"s-1","cwd":"/w"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Key AKIAIOSFODNN7EXAMPLE found"}]}}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"tu-1","name":"Read","input":{"path":"/w/a.txt"}}]}}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu-1","content":"file body"}]}}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"All done."}]}}
EOF
    ;;
esac
"""

CODEX = r"""#!/bin/sh
printf '%s\n' "codex $* <<< $(cat)" >> "$FAKE_TOOL_LOG"
cat <<'EOF'
{"type":"event","payload":{"message":"codex reads the folder"}}
{"payload":{"content":[{"type":"function_call","call_id":"c-1","name":"shell","arguments":"{\"cmd\":\"ls\"}"}]}}
{"payload":{"content":[{"type":"function_call_output","call_id":"c-1","output":"a.txt"}]}}
{"type":"turn.completed","usage":{"input_tokens":1}}
EOF
"""

GEMINI = r"""#!/bin/sh
printf '%s\n' "gemini $* <<< $(cat)" >> "$FAKE_TOOL_LOG"
echo "Gemini answers"
echo ""
echo "in two lines"
"""


def write_tools(folder):
    """Writes the fake tools into `folder`; returns the environment that selects them."""
    paths = {}
    for name, text in (("claude", CLAUDE), ("codex", CODEX), ("gemini", GEMINI)):
        path = os.path.join(folder, "fake-" + name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)
        paths[name] = path
    return {
        "LOAMSTEAD_AGENT_CLAUDE_BIN": paths["claude"],
        "LOAMSTEAD_AGENT_CODEX_BIN": paths["codex"],
        "LOAMSTEAD_AGENT_GEMINI_BIN": paths["gemini"],
        "FAKE_TOOL_LOG": os.path.join(folder, "tool.log"),
    }

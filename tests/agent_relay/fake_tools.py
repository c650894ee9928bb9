"""Fake local AI tools for the end-to-end tests: shell scripts that print each tool's output
shapes, chosen by the prompt (the last argument, or --prompt=... for gemini)."""
import os
import stat

CLAUDE = r"""#!/bin/sh
for prompt; do :; done
printf '%s\n' "claude $*" >> "$FAKE_TOOL_LOG"
case "$prompt" in
  slow)
    echo '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"working"}]}}'
    exec sleep 30 ;;
  fail)
    echo 'no credentials configured' >&2
    exit 3 ;;
  flood)
    i=0
    while [ $i -lt 20000 ]; do
      echo "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"line $i key AKIAIOSFODNN7EXAMPLE\"}]}}"
      i=$((i+1))
    done ;;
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
printf '%s\n' "codex $*" >> "$FAKE_TOOL_LOG"
cat <<'EOF'
{"type":"event","payload":{"message":"codex reads the folder"}}
{"payload":{"content":[{"type":"function_call","call_id":"c-1","name":"shell","arguments":"{\"cmd\":\"ls\"}"}]}}
{"payload":{"content":[{"type":"function_call_output","call_id":"c-1","output":"a.txt"}]}}
{"type":"turn.completed","usage":{"input_tokens":1}}
EOF
"""

GEMINI = r"""#!/bin/sh
printf '%s\n' "gemini $*" >> "$FAKE_TOOL_LOG"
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

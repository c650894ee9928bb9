# Desktop entry helpers (usable in script mode too).

# lm_desktop_exec_arg(<out> <text>): `text` as one argument of a desktop entry's Exec key: bare
# when it holds no reserved character, else double-quoted with ", `, $ and \ escaped, then
# escaped once more as the string value the key is ("\" becomes "\\"). "%" is always doubled.
function(lm_desktop_exec_arg out text)
  string(REPLACE "%" "%%" arg "${text}")
  if(arg MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
    string(REPLACE "\\" "\\\\" arg "${arg}")
  endif()
  string(REPLACE "\n" "\\n" arg "${arg}")
  string(REPLACE "\t" "\\t" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

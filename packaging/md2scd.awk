# Turns the Markdown of docs/settings.md into scdoc for ravonel-bridge.conf(5): headings
# one level up (the title goes), `code` and **bold** as bold, tables as indented
# definitions, a bullet's continuation lines joined to it, code blocks kept.
function inline(s) {
    gsub(/\\/, "\\\\", s)
    gsub(/_/, "\\_", s)
    gsub(/\*\*`/, "**", s)
    gsub(/`\*\*/, "**", s)
    gsub(/\*\*/, "*", s)
    gsub(/`/, "*", s)
    return s
}
# scdoc takes a heading as it is: no formatting, no escapes.
function heading(s) {
    gsub(/`|\*\*/, "", s)
    return s
}
function flush() {
    if (pending != "") print inline(pending)
    pending = ""
}
function cells(line, out,    n, i) {
    sub(/^\|/, "", line)
    sub(/\|[ \t]*$/, "", line)
    n = split(line, out, /[ \t]*\|[ \t]*/)
    for (i = 1; i <= n; i++) gsub(/^[ \t]+|[ \t]+$/, "", out[i])
    return n
}
BEGIN { pending = ""; code = 0; header = 0 }
/^```/ {
    flush()
    code = !code
    print "```"
    next
}
code { print; next }
NR == 1 && /^# / { next }
/^## / { flush(); sub(/^## /, "# "); print heading($0); next }
/^### / { flush(); sub(/^### /, "## "); print heading($0); next }
/^\|/ {
    flush()
    if ($0 ~ /^\|[- |:]+\|$/) next
    if (!header) { header = 1; next }  # the header row of a table
    n = cells($0, c)
    print inline(c[1])
    text = c[2]
    for (i = 3; i <= n; i++) text = text " - " c[i]
    print "\t" inline(text)
    print ""
    next
}
/^$/ { flush(); header = 0; print; next }
/^  [^ ]/ && pending != "" { sub(/^ +/, " "); pending = pending $0; next }
/^- / { flush(); pending = $0; next }
{ flush(); pending = $0 }
END { flush() }

# Shared by the benchmark scripts: timing a command and printing the ratio.
# Callers set $work (the results folder) before using them.

slug() { echo "$1" | tr -c 'A-Za-z0-9\n' '_'; }

# measure NAME COMMAND...: wall seconds and peak RSS of the command, kept in
# $work and printed on one line.
measure() {
  local name=$1; shift
  local file; file="$work/$(slug "$name")"
  /usr/bin/time -f "%e %M" -o "$file.time" "$@" > /dev/null 2> "$file.err" || {
    echo "$name failed:"; tail -20 "$file.err"; exit 1; }
  read -r secs rss < "$file.time"
  printf "  %-28s %8.2f s  %8.1f MB peak RSS\n" "$name" "$secs" "$(awk -v r="$rss" 'BEGIN{print r/1024}')"
}

secs() { cut -d' ' -f1 "$work/$(slug "$1").time"; }

# ratio OURS THEIRS LABEL
ratio() {
  awk -v a="$(secs "$1")" -v b="$(secs "$2")" -v l="$3" 'BEGIN{printf "  ratio (ours / %s): %.2f\n", l, (b > 0 ? a / b : 0)}'
}

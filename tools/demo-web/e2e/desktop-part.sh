# The desktop program's part of scripts/test-e2e, sourced there: gleanwright.exe
# under Wine and Xvfb inside the demo namespace, worked through its window by
# gwdrive.exe. Uses $work, $E2E and $failed of the caller.

echo "== e2e: desktop program under Wine"
desktop_init "$work/desktop"
desktop_driver
desktop_display virtual
desktop_prefix 96
# The figures the window must show; where the build under Wine is known to
# differ (known-wine.json) either figure is accepted, and check_run.py names it.
eval "$(python3 "$E2E/check_run.py" --counts "$E2E/expected.json" "$E2E/known-wine.json" | sed 's/^/n_/')"
for f in total ok emails phones forms ecom has_email has_phone unreachable; do
  v=n_$f k=n_${f}_known
  if [ -n "${!k:-}" ] && [ "${!v}" != "${!k}" ]; then printf -v "n_$f" '(%s|%s)' "${!v}" "${!k}"; fi
done
steps=$work/desktop/steps
results=$DESK_APP/results

drive() {  # name: runs the steps in $steps.name; a failing step fails the test
  local rc=0 log=$work/desktop/drive-$1.log
  echo "   -- $1"
  desktop_drive "$steps.$1" >"$log" 2>&1 || rc=$?
  sed 's/^/      /' "$log"
  cat "$log" >>"$work/desktop/drive.log"
  [ "$rc" = 0 ] || failed=1
  return "$rc"
}
newest_run() { ls -1d "$results"/run-* 2>/dev/null | tail -1; }
log_has() {  # file, extended regex of a display line's text
  if tr -d '\r' <"$1" | grep -Eq "^[0-9]{2}:[0-9]{2}:[0-9]{2}  INFO  $2\$"; then return 0; fi
  echo "FAIL  the Logs page has no line matching: $2"; failed=1
}
last_seen() {  # the text a driver step matched, from its log: step prefix
  sed -n "s/^ok    $1.*  \[\(.*\)\]\$/\1/p" "$work/desktop/drive.log" | tail -1
}

for i in $(seq -w 1 18); do echo "shop$i.tarrow-hosting.net"; done >"$work/desktop/slow.txt"

cat >"$steps.full" <<EOF
window 90
title Orrinvale Gleanwright v1\.0\.0\.0
label Ready\. Enter domains and click Start Enrich\.
enabled 204 1
enabled 205 0
enabled 206 0
enabled 207 0
# The run is started from the keyboard alone: the caret starts in the input
# box, Ctrl+V pastes the list, Tab goes on to Start Enrich, Space presses it.
focus 201
clip Z:$E2E/input.txt
key ctrl+v
wait-text 201 10 [\s\S]*northwind-roasters\.com[\s\S]*
key tab 5
focus 204
key space
wait-label 20 Running: \d+/31 \| .*
focus 205
enabled 204 0
enabled 205 1
enabled 206 1
# The lines of the list that hold no domain are counted at the end of the line.
wait-label 120 Done: 31/31 \| OK: $n_ok \| Emails: $n_emails \| Phones: $n_phones \| Forms: $n_forms \| E-com: $n_ecom \| Skipped: 10 not domains
enabled 204 1
enabled 205 0
enabled 207 1
count 211 31
cell 211 0 0 northwind-roasters\.com
cell 211 0 1 OK \(200\)
cell 211 0 4 https://northwind-roasters\.com/pages/contact
cell 211 9 1 Unreachable \(Redirect loop\)
cell 211 10 1 OK \(404\)
cell 211 11 4 http://saltmarsh-pottery\.co\.uk/
click 102
wait-label 5 31 of 31 domains
combo 301 1
label $n_has_email of 31 domains
combo 301 2
label $n_has_phone of 31 domains
combo 301 3
label $n_forms of 31 domains
combo 301 4
label $n_ecom of 31 domains
combo 301 5
label $n_unreachable of 31 domains
cell 306 0 0 looping-lanes\.com
combo 301 0
type 302 SHOPIFY
label 2 of 31 domains
type 302
label 31 of 31 domains
click 101
click 207
wait-label 20 (Running|Done): \d+/$n_unreachable \| .*
wait-label 60 Done: (\d+)/\1 \| OK: $n_ok \| Emails: $n_emails \| .*
click 104
sleep 600
save-text 501 Z:$work/desktop/logs-full.txt
click 101
EOF

cat >"$steps.stop" <<EOF
type 209 3
settext 201 Z:$work/desktop/slow.txt
click 204
wait-label 20 Running: \d+/18 \| .*
wait-label 30 Running: ([2-9]|1[0-7])/18 \| .*
# Pause, Resume and Stop by their Alt+letter keys.
key alt+p
wait-text 205 3 Resume
wait-label 3 Paused: \d+/18 \| .*
sleep 3000
steady-label 3000 Paused: \d+/18 \| .*
key alt+m
wait-text 205 3 Pause
wait-label 3 Running: \d+/18 \| .*
wait-label 40 Running: ([6-9]|1[0-7])/18 \| .*
key alt+o
wait-label 30 Done: \d+/18 \| .*
enabled 207 1
EOF

cat >"$steps.retry" <<EOF
click 207
wait-label 60 Done: (\d+)/\1 \| OK: 18 \| .*
click 104
sleep 600
save-text 501 Z:$work/desktop/logs-stop.txt
click 101
EOF

cat >"$steps.close" <<EOF
click 204
wait-label 20 Running: [1-9]\d*/18 \| .*
# Closing during a run asks first: No keeps it going, Yes stops it and closes.
closing
dialog 10 no A run is in progress\. Stop it and close\?
wait-label 5 Running: [1-9]\d*/18 \| .*
closing
dialog 10 yes A run is in progress\. Stop it and close\?
gone 20
EOF

desktop_start
: >"$work/desktop/drive.log"
if drive full; then
  run_a=$(newest_run)
  python3 "$E2E/check_run.py" --tolerate "$E2E/known-wine.json" "$run_a" || failed=1
  log_has "$work/desktop/logs-full.txt" 'Ready \(Orrinvale Gleanwright v1\.0\.0\.0, 8 workers default\)'
  log_has "$work/desktop/logs-full.txt" 'Starting enrich: 31 domains \(4 duplicates skipped\), 8 workers, max 4 pages/domain'
  log_has "$work/desktop/logs-full.txt" "Retrying $n_unreachable unreachable domains with 8 workers"
  log_has "$work/desktop/logs-full.txt" 'Exports saved \(31 domains\)'

  if drive stop; then
    stopped=$(last_seen 'wait-label 30 Done:')
    run_b=$(newest_run)
    echo "      stopped at: $stopped"
    python3 - "$run_b" "$stopped" <<'PY' || failed=1
import csv, os, re, sys
run, status = sys.argv[1], sys.argv[2]
done, ok = map(int, re.match(r"Done: (\d+)/18 \| OK: (\d+) ", status).groups())
rows = list(csv.DictReader(open(os.path.join(run, "enriched_master.csv"), encoding="utf-8-sig")))
queued = [r["Domain"] for r in rows if r["Status"] == "Queued"]
unreachable = open(os.path.join(run, "unreachable.txt")).read().split()
problems = []
if len(rows) != 18: problems.append("%d rows instead of 18" % len(rows))
if not 0 < done < 18: problems.append("the stop did not land half-way (%d of 18 done)" % done)
if len(queued) != 18 - done: problems.append("%d rows still Queued, want %d" % (len(queued), 18 - done))
if len(unreachable) != 18 - ok: problems.append("unreachable.txt lists %d, want %d" % (len(unreachable), 18 - ok))
if not set(queued) <= set(unreachable): problems.append("queued rows missing from unreachable.txt")
# Every demo host answers, so a row that is neither OK nor Queued was cut by the stop.
cut = [(r["Domain"], r["Note"]) for r in rows if r["Status"] not in ("OK", "Queued") and r["Note"] != "Stopped"]
if cut: problems.append("rows cut by the stop without the note Stopped: %r" % cut)
for p in problems: print("FAIL  stopped run: " + p)
print("      stopped run: %d done, %d OK, %d still Queued" % (done, ok, len(queued)))
sys.exit(1 if problems else 0)
PY
    if drive retry; then
      python3 - "$run_b" <<'PY' || failed=1
import csv, os, sys
run = sys.argv[1]
rows = list(csv.DictReader(open(os.path.join(run, "enriched_master.csv"), encoding="utf-8-sig")))
bad = [(r["Domain"], r["Status"]) for r in rows if r["Status"] != "OK"]
left = open(os.path.join(run, "unreachable.txt")).read()
if len(rows) != 18 or bad or left:
    print("FAIL  after the retry: %d rows, not OK: %r, unreachable.txt: %r" % (len(rows), bad, left))
    sys.exit(1)
print("      after the retry the same run folder holds 18 OK rows")
PY
      log_has "$work/desktop/logs-stop.txt" 'Starting enrich: 18 domains \(0 duplicates skipped\), 3 workers, max 4 pages/domain'
      log_has "$work/desktop/logs-stop.txt" 'Stop requested by user'
      log_has "$work/desktop/logs-stop.txt" 'Retrying [0-9]+ unreachable domains with 3 workers'
      if ! grep -q '"workers": *3' "$DESK_DATA/settings.json" 2>/dev/null; then
        echo "FAIL  settings.json in the data folder does not hold the run's 3 workers"; failed=1
      fi

      if drive close; then
        # The unfinished run writes no exports.
        run_c=$(newest_run)
        # No exports; only the run journal, without a completion mark, for a later resume.
        if [ "$run_c" = "$run_b" ] ||
           [ -n "$(ls -A "$run_c" 2>/dev/null | grep -vx -e journal.jsonl -e resume_prompt.txt)" ] ||
           grep -q '"complete":true' "$run_c/journal.jsonl" 2>/dev/null; then
          echo "FAIL  closing during a run: no new run folder, or it holds more than an open journal: $(ls -A "$run_c" 2>/dev/null)"
          failed=1
        else
          echo "      closing during a run left no exports in its run folder"
        fi
        desktop_wait_exit 20 || { echo "FAIL  the program did not end after its window closed"; failed=1; }
        grep -qx stopped "$run_c/resume_prompt.txt" 2>/dev/null ||
          { echo "FAIL  the run stopped by closing is not marked as stopped by its user"; failed=1; }

        # Started again: the run its user stopped is not offered; the first run
        # is opened again from its journal with Open Run... on Results.
        cat >"$steps.reopen" <<EOF
window 90
label Ready\. Enter domains and click Start Enrich\.
click 102
click 307
filedialog 20 Z:${run_a//\//\\}\\journal.jsonl
wait-label 20 31 of 31 domains
cell 306 0 0 northwind-roasters\.com
click 101
wait-label 5 Done: 31/31 \| .*
close 20
EOF
        desktop_start
        drive reopen || true
        desktop_wait_exit 20 || { echo "FAIL  the program did not end after its window closed"; failed=1; }
      fi
    fi
  fi
fi
if [ "$failed" -ne 0 ]; then
  # What the program and the display said, for a failure seen only in CI.
  keep=$root/build/e2e-desktop-failure
  rm -rf "$keep"; mkdir -p "$keep"
  desktop_shot "$keep/screen.png" 2>/dev/null || true
  cp "$work"/desktop/*.log "$DESK_APP"/*.log "$DESK_APP"/logs/*.log "$keep/" 2>/dev/null || true
  echo "      the desktop part's logs and a screenshot are in $keep"
fi
desktop_stop

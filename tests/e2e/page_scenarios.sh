#!/usr/bin/env bash
# Scenarios on the real window and its start page, run by page_api.sh inside its namespace and
# under its own virtual display. The start page (tests/fixtures/e2e/start.html) runs the commands
# queued here and reports each result; every check prints "ok   - ..." or "FAIL - ...".
#
#   page_scenarios.sh path/to/tolvek-desktop     (environment: see page_api.sh)
set -uo pipefail

BINARY=${1:?usage: page_scenarios.sh path/to/tolvek-desktop}
WORK=${TOLVEK_E2E_WORK:?} APP_HOST=${TOLVEK_E2E_APP_HOST:?} SUB_HOST=${TOLVEK_E2E_SUB_HOST:?}
OTHER_HOST=${TOLVEK_E2E_OTHER_HOST:?} BUNDLE_ID=${TOLVEK_E2E_BUNDLE_ID:?} CA=${TOLVEK_E2E_CA:?}
REPORTS="$WORK/reports" REQUESTS="$WORK/requests" OPENED="$WORK/opened"
APP_URL="https://$APP_HOST"

# --- a throw-away user: data folder, one granted folder, and a recording default handler ----------
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" XDG_CONFIG_HOME="$WORK/home/config"
export XDG_RUNTIME_DIR="$WORK/runtime" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset TOLVEK_LOCAL_WORKER_ENTRY
APP_DATA="$XDG_DATA_HOME/$BUNDLE_ID"
SHELL_LOG="$APP_DATA/shell.log"
mkdir -p "$APP_DATA" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

GRANTED="$WORK/granted"
mkdir -p "$GRANTED/sub" "$GRANTED/.hidden"
printf 'hello from the granted folder\n' >"$GRANTED/notes.txt"
printf '# plan\n' >"$GRANTED/sub/plan.md"
printf 'secret\n' >"$GRANTED/.hidden/secret.txt"
printf 'TOKEN=1\n' >"$GRANTED/.env"
printf 'outside\n' >"$WORK/outside.txt"
jq -n --arg g "$GRANTED" '{device_id: "dev_e2e", roots: {($g): {path: $g, label: "granted",
  connected_at_ms: 1700000000000}}, apps_allowed_at_ms: null}' >"$APP_DATA/local-bridge.json"

# The system's default handler for web, mail and telephone addresses: a script that records them.
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$OPENED" >"$WORK/opener.sh"
chmod +x "$WORK/opener.sh"
SCHEMES="x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/tel;"
printf '[Desktop Entry]\nType=Application\nName=E2E opener\nExec=%s %%u\nMimeType=%s\nNoDisplay=true\n' \
  "$WORK/opener.sh" "$SCHEMES" >"$XDG_DATA_HOME/applications/tolvek-e2e-opener.desktop"
{ echo '[Default Applications]'; tr ';' '\n' <<<"$SCHEMES" | sed '/^$/d; s/$/=tolvek-e2e-opener.desktop/'; } \
  >"$XDG_CONFIG_HOME/mimeapps.list"
: >"$OPENED"

# --- helpers ------------------------------------------------------------------------------------
. "$(dirname "$0")/../support/checks.sh"
pass() { echo "ok   - $1"; }
fail() { echo "FAIL - $1"; failures=$((failures + 1)); }
has_report() { wait_report "$@" >/dev/null; } # jq condition, seconds
count_reports() { jq -c "select($1)" "$REPORTS" 2>/dev/null | wc -l; }

enqueue() { # step name, body of an async function (api, bridge, report, sleep, token, replies)
  printf '%s\n%s' "$1" "$2" | curl -s --noproxy '*' --cacert "$CA" --data-binary @- "$APP_URL/enqueue"
}
# Runs one command on the start page; STEP holds its report ("{}" when none came).
step() { # step name, body, seconds to wait
  enqueue "$1" "$2"
  STEP=$(wait_report ".kind == \"step\" and .step == \"$1\"" "${3:-20}") || STEP='{}'
}
js_text() { jq -n --arg v "$1" '$v'; } # a shell text as a JavaScript string literal

# Waits for the next ready start page (the n-th "ready" report); READY holds it.
READY_COUNT=0
wait_ready() {
  READY_COUNT=$((READY_COUNT + 1))
  for _ in $(seq 1 200); do
    if [ "$(count_reports '.kind == "ready"')" -ge "$READY_COUNT" ]; then
      READY=$(jq -c 'select(.kind == "ready")' "$REPORTS" | sed -n "${READY_COUNT}p")
      TOKEN=$(jq -r .token <<<"$READY")
      return 0
    fi
    sleep 0.1
  done
  READY='{}'; TOKEN=none
  return 1
}

# Lines the default handler received, waiting until $1 lines are there (at most 5 s).
wait_opened() {
  for _ in $(seq 1 50); do [ "$(wc -l <"$OPENED")" -ge "$1" ] && break; sleep 0.1; done
}

app_windows() { xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | sort -u; }
# A visible window of the app other than the main window (a prompt), waiting up to 10 s.
wait_prompt() {
  PROMPT=""
  for _ in $(seq 1 100); do
    PROMPT=$(app_windows | grep -vx "$WIN" | head -n 1)
    [ -n "$PROMPT" ] && return 0
    sleep 0.1
  done
  return 1
}
focus_main() { xdotool windowactivate --sync "$WIN" >/dev/null 2>&1; sleep 0.3; }
minimize_main() { # and wait until it is off the screen
  xdotool windowminimize "$WIN"
  for _ in $(seq 1 50); do
    xwininfo -id "$WIN" 2>/dev/null | grep -q 'Map State: IsUnMapped' && break
    sleep 0.1
  done
  sleep 0.3
}
wait_active() { for _ in $(seq 1 50); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$WIN" ] && return 0; sleep 0.1; done; return 1; }
apps_grant() { jq -c .apps_allowed_at_ms "$APP_DATA/local-bridge.json"; }

no_request_logged() { absent grep -q "\[local-bridge\] request id=$1" "$SHELL_LOG"; }
no_reply_reported() { [ "$(count_reports ".kind == \"reply\" and (.payload.id | startswith(\"$1\"))")" = 0 ]; }

cleanup() {
  [ -n "${APP_PID:-}" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "${MONITOR_PID:-}" ] && kill "$MONITOR_PID" 2>/dev/null
}
trap cleanup EXIT

# The dock badge: the launcher-entry signals on this session bus, and the count the app host gives.
badge_answer() { curl -s --noproxy '*' --cacert "$CA" --data-binary "$1" "$APP_URL/badge-answer"; }
BADGE_LOG="$WORK/badge.log"
dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'" \
  >"$BADGE_LOG" 2>&1 &
MONITOR_PID=$!
# One signal as a single line: application, count, visibility.
badge_signal() { # count, true|false
  printf 'string "application://%s.desktop" array [ dict entry( string "count" variant int64 %s ) dict entry( string "count-visible" variant boolean %s ) ]' \
    "$BUNDLE_ID" "$1" "$2"
}
wait_badge() { # count, true|false: waits up to 20 s for that signal
  for _ in $(seq 1 200); do
    tr -s ' \n' '  ' <"$BADGE_LOG" | grep -qF "$(badge_signal "$1" "$2")" && return 0
    sleep 0.1
  done
  return 1
}
badge_answer '200 {"data":{"pending":3}}'

"$BINARY" >"$WORK/app.log" 2>&1 &
APP_PID=$!
check "the main window opens" find_main_window "$APP_PID"
API=$(wait_report '.kind == "api" or .kind == "no-api"' 30) || API='{}'
check_json "the start page has the page-side API" "$API" \
  ".kind == \"api\" and .href == \"$APP_URL/salonview?client=desktop\""

if holds "$API" '.kind == "api"'; then
# --- the page-side API ----------------------------------------------------------------------------
check_json "its functions are emit, listen and unlisten" "$API" '.keys == ["emit","listen","unlisten"]'
check_json "the page cannot reach the native handler itself" "$API" '.nativeHandler == "undefined"'
check_json "unlisten is refused" "$(wait_report '.kind == "unlisten"')" '.result == "refused: not allowed: unlisten"'
check "the start page is ready for commands" wait_ready
# The page script asks the app host 5 s after the page loaded; 3 pending approvals show as 3.
check "the page script polls the app host for the badge" wait_badge 3 true
check "the poll went to the page's own origin" grep -qx "$APP_URL/api/approvals/badge" "$REQUESTS"
# A sign-in lives in cookies: one the page sets and one the server sets HttpOnly, both for days.
# A later launch must still have them (below, after the relaunch).
cookies_seen='
  const sent = await (await fetch("/cookies", { cache: "no-store" })).text();
  return { page: document.cookie, server: sent.split("; ").sort() };'
SIGNED_IN='{page: "page_session=kept", server: ["page_session=kept", "server_session=signed-in"]}'
step sign-in "
  document.cookie = 'page_session=kept; max-age=864000; path=/; secure';
  await fetch('/sign-in', { cache: 'no-store' });
  $cookies_seen"
check_json "the page's cookie and the server's HttpOnly cookie are both sent; the page sees its own only" \
  "$STEP" ".value == $SIGNED_IN"
step unknown-op '
  return [await bridge("e2e-unknown", "no_such_op", {}),
          await new Promise((resolve) => {
            api.emit("tolvek-local-request", ["e2e-array", "no_such_op_either"]);
            const wait = () => replies.has("e2e-array") ? resolve(replies.get("e2e-array")) : setTimeout(wait, 50);
            wait();
          })];'
check_json "an unknown operation is answered with its error" "$STEP" \
  '.value[0] == {"error":"unknown operation: no_such_op","id":"e2e-unknown","ok":false}'
check_json "an array request is answered" "$STEP" \
  '.value[1] == {"error":"unknown operation: no_such_op_either","id":"e2e-array","ok":false}'
# The probes below use the relay's own DOM event; on the start page it does reach the shell.
step dom-event '
  document.dispatchEvent(new CustomEvent("tolvek-shell:emit",
    { detail: "tolvek-local-request\n" + JSON.stringify({ id: "e2e-dom", op: "no_such_op", args: {} }) }));
  for (let i = 0; i < 100 && !replies.has("e2e-dom"); i++) await sleep(50);
  return replies.get("e2e-dom") || null;'
check_json "the relay's DOM event on the start page reaches the shell" "$STEP" '.value.id == "e2e-dom"'
# Text the page writes itself may hold half a surrogate pair, where the engine would cut it short.
step raw-half '
  document.dispatchEvent(new CustomEvent("tolvek-shell:emit",
    { detail: "tolvek-local-request\n{\"id\":\"e2e-raw-half\",\"op\":\"no_such_op\",\"name\":\"x\ud83d\"}" }));
  for (let i = 0; i < 100 && !replies.has("e2e-raw-half"); i++) await sleep(50);
  return replies.get("e2e-raw-half") || null;'
check_json "a raw half surrogate pair is answered like its escape" "$STEP" \
  '.value == {"error":"that request was not understood: lone surrogate \\ud83d at byte 48, not Unicode text","id":"e2e-raw-half","ok":false}'

# --- files in a folder granted by the prepared bridge state ----------------------------------------
G=$(js_text "$GRANTED")
CONTENT_B64=$(printf 'written\000by\377the page' | base64 -w0)
step files "
  const G = $G;
  return {
    list: await bridge('e2e-list', 'list_folders', {}),
    index: await bridge('e2e-index', 'index_folder', { path: G }),
    read: await bridge('e2e-read', 'read_file', { path: G + '/notes.txt' }),
    write: await bridge('e2e-write', 'write_file', { folder: G, name: 'out.bin', contentB64: '$CONTENT_B64' }),
    readHidden: await bridge('e2e-read-hidden', 'read_file', { path: G + '/.hidden/secret.txt' }),
    readOutside: await bridge('e2e-read-outside', 'read_file', { path: $(js_text "$WORK/outside.txt") }),
    writeEscape: await bridge('e2e-write-escape', 'write_file', { folder: G, name: '../escape.txt', contentB64: '' }),
  };"
check_json "list_folders: the granted folder, the device id and the platform" "$STEP" \
  "(.value.list | keys_unsorted == [\"data\",\"id\",\"ok\"] and .ok) and .value.list.data == {deviceId: \"dev_e2e\",
   folders: [{connected_at_ms: 1700000000000, label: \"granted\", path: $G}], platform: \"macos\"}"
NOTES_SHA=$(sha256sum "$GRANTED/notes.txt" | cut -d' ' -f1)
check_json "index_folder: files below the folder with size, extension and hash" "$STEP" \
  ".value.index.ok and .value.index.data.path == $G and .value.index.data.limit == 5000
   and .value.index.data.truncated == false and .value.index.data.deviceId == \"dev_e2e\"
   and (.value.index.data.files | map(.rel_path) | sort) == [\"notes.txt\", \"sub/plan.md\"]
   and (.value.index.data.files[] | select(.rel_path == \"notes.txt\")
        | .name == \"notes.txt\" and .path == ($G + \"/notes.txt\") and .size == 30 and .ext == \"txt\"
          and .hash == \"$NOTES_SHA\" and .modified_ms > 1700000000000)"
check_json "read_file: the content as Base64" "$STEP" \
  ".value.read == {data: {contentB64: \"$(base64 -w0 "$GRANTED/notes.txt")\", path: ($G + \"/notes.txt\"), size: 30},
   id: \"e2e-read\", ok: true}"
check_json "write_file: the written path and size" "$STEP" \
  ".value.write == {data: {path: ($G + \"/out.bin\"), size: 19}, id: \"e2e-write\", ok: true}"
check "write_file: the bytes are on disk" cmp -s "$GRANTED/out.bin" <(printf 'written\000by\377the page')
check_json "read_file: a hidden folder is refused" "$STEP" \
  '.value.readHidden == {error: "that file is not one Tolvek was shown", id: "e2e-read-hidden", ok: false}'
check_json "read_file: a file outside every granted folder is refused" "$STEP" \
  '.value.readOutside == {error: "that folder is not connected to Tolvek", id: "e2e-read-outside", ok: false}'
check_json "write_file: a name leaving the folder is refused" "$STEP" \
  '.value.writeEscape == {error: "that file name is not allowed", id: "e2e-write-escape", ok: false}'
check "write_file: nothing was written outside" test ! -e "$WORK/escape.txt"
check "the shell log has the request line" grep -q '^.*\[local-bridge\] request id=e2e-read op=read_file$' "$SHELL_LOG"
check "the shell log has the error reply line" \
  grep -q '\[local-bridge\] replied id=e2e-read-outside error=that folder is not connected to Tolvek$' "$SHELL_LOG"
check "a success writes no reply line" absent grep -q 'replied id=e2e-read ' "$SHELL_LOG"

# A write over an existing file keeps its extended attributes and its ACL.
printf 'old' > "$GRANTED/kept.txt"
if setfattr -n user.origin -v e2e "$GRANTED/kept.txt" && setfacl -m u:nobody:r "$GRANTED/kept.txt"; then
  step write-kept "return await bridge('e2e-write-kept', 'write_file', { folder: $G, name: 'kept.txt', contentB64: '$(printf new | base64 -w0)' });"
  check_json "write_file over a file with attributes succeeds" "$STEP" '.value.ok == true'
  check "write_file: the new content is on disk" cmp -s "$GRANTED/kept.txt" <(printf new)
  check "write_file: the user attribute is kept" \
    test "$(getfattr --only-values -n user.origin "$GRANTED/kept.txt")" = e2e
  check "write_file: the ACL entry is kept" grep -qx 'user:nobody:r--' <(getfacl -cp "$GRANTED/kept.txt")
else
  echo "skip - $GRANTED takes no user attributes or ACLs"
fi

# --- prompts answered through the real dialog --------------------------------------------------------
step status-before 'return await bridge("e2e-status-1", "apps_status", {});'
check_json "apps_status: no grant at first" "$STEP" '.value.data == {allowed: false, platform: "macos"}'

focus_main
enqueue allow 'return await bridge("e2e-allow", "apps_allow", {}, 60000);'
if wait_prompt; then
  pass "apps_allow shows a prompt"
  check "the prompt is titled Tolvek" test "$(xdotool getwindowname "$PROMPT")" = Tolvek
  xdotool windowactivate --sync "$PROMPT" >/dev/null 2>&1
  xdotool key --clearmodifiers Return
else
  fail "apps_allow shows a prompt"
fi
STEP=$(wait_report '.kind == "step" and .step == "allow"' 20) || STEP='{}'
check_json "the prompt answered Allow: allowed true" "$STEP" '.value == {data: {allowed: true}, id: "e2e-allow", ok: true}'
check "the grant is saved in the bridge state" grep -Eq '^[0-9]+$' <<<"$(apps_grant)"
step forget 'return [await bridge("e2e-status-2", "apps_status", {}), await bridge("e2e-forget", "apps_forget", {})];'
check_json "apps_status after Allow: allowed true; apps_forget clears it" "$STEP" \
  '.value[0].data.allowed == true and .value[1].data == {forgotten: true}'

focus_main
enqueue cancel 'return await bridge("e2e-cancel", "apps_allow", {}, 60000);'
if wait_prompt; then
  pass "apps_allow prompts again once the grant is cleared"
  xdotool windowactivate --sync "$PROMPT" >/dev/null 2>&1
  xdotool key --clearmodifiers Tab Return
else
  fail "apps_allow prompts again once the grant is cleared"
fi
STEP=$(wait_report '.kind == "step" and .step == "cancel"' 20) || STEP='{}'
check_json "the prompt answered Cancel: allowed false" "$STEP" '.value == {data: {allowed: false}, id: "e2e-cancel", ok: true}'
check "nothing is saved after Cancel" test "$(apps_grant)" = null

minimize_main
step unfocused 'return await bridge("e2e-unfocused", "apps_allow", {}, 10000);'
check_json "apps_allow with the window minimized: refused without a prompt" "$STEP" \
  '.value == {error: "bring Tolvek to the front to allow this", id: "e2e-unfocused", ok: false}'
check "no prompt while the window is minimized" test -z "$(app_windows)"
focus_main

# --- pages without rights: frames of any address, and a local development server on top -------------
# Each probe sends list_folders by every way a page could try; none may reach the shell.
declare -A FRAMES=(
  [e2e-frame-same]="$APP_URL/probe?id=e2e-frame-same"
  [e2e-frame-other]="https://$OTHER_HOST/probe?id=e2e-frame-other"
  [e2e-frame-sub]="https://$SUB_HOST/probe?id=e2e-frame-sub"
  [e2e-frame-8443]="https://$APP_HOST:8443/probe?id=e2e-frame-8443"
)
step frames "
  for (const src of $(printf '%s\n' "${FRAMES[@]}" | jq -R . | jq -sc .)) {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.body.append(frame);
  }
  await sleep(300);
  return location.href;"
for id in "${!FRAMES[@]}"; do
  PROBE=$(wait_report ".kind == \"probe\" and .id == \"$id\"") || PROBE='{}'
  check_json "$id: loads inside the start page, without the API or the native handler" "$PROBE" \
    ".top == false and .href == \"${FRAMES[$id]}\" and .api == \"undefined\" and .nativeHandler == \"undefined\""
  check_json "$id: no reply reaches the frame" "$(wait_report ".kind == \"probe-done\" and .id == \"$id\"")" '.seen == []'
done
check_json "the frames leave the start page where it was" "$STEP" ".token == \"$TOKEN\""

LOCAL_PROBE="http://localhost:5173/probe?id=e2e-local&back=$(jq -rn --arg v "$APP_URL/salonview?client=desktop" '$v|@uri')"
step to-local "setTimeout(() => { location.href = $(js_text "$LOCAL_PROBE"); }, 100); return true;"
PROBE=$(wait_report '.kind == "probe" and .id == "e2e-local"') || PROBE='{}'
check_json "http://localhost:5173 is shown in the window, without the API or the native handler" "$PROBE" \
  ".top == true and .href == \"$LOCAL_PROBE\" and .api == \"undefined\" and .nativeHandler == \"undefined\""
check_json "e2e-local: no reply reaches the page" "$(wait_report '.kind == "probe-done" and .id == "e2e-local"')" '.seen == []'
check "the start page comes back after the local page" wait_ready
for id in "${!FRAMES[@]}" e2e-local; do
  check "$id: no request line in the shell log" no_request_logged "$id"
  check "$id: no reply for it on the start page" no_reply_reported "$id"
done

# --- the navigation guard on real navigations ------------------------------------------------------
: >"$OPENED"
step leave "
  const link = document.createElement('a');
  link.href = 'https://$OTHER_HOST/link';
  link.textContent = 'elsewhere';
  document.body.append(link);
  link.click();
  await sleep(1000);
  for (const target of ['https://$SUB_HOST/top', 'https://$APP_HOST:8443/top', 'mailto:someone@$OTHER_HOST',
                        'tel:+15550100', 'data:text/html,refused', 'file:///etc/hostname', 'about:blank']) {
    location.href = target;
    await sleep(700);
  }
  return location.href;" 30
check_json "after a foreign link and refused navigations the start page is still shown" "$STEP" \
  ".token == \"$TOKEN\" and .value == \"$APP_URL/salonview?client=desktop\""
wait_opened 5
check "the default handler got exactly the foreign link, the subdomain, port 8443, mailto and tel" \
  diff <(sort "$OPENED") <(printf '%s\n' "https://$OTHER_HOST/link" "https://$SUB_HOST/top" \
    "https://$APP_HOST:8443/top" "mailto:someone@$OTHER_HOST" "tel:+15550100" | sort)
check "frames were never handed to the default handler" absent grep -q /probe "$OPENED"

# Only the top frame reaches the default handler: frames sent to mail, telephone and other schemes
# without a click (frames of the start page, and a frame of another host with frames of its own)
# are refused silently, while a real click on a mail link in the start page still gets there.
: >"$OPENED"
step frame-schemes "
  for (const src of ['mailto:inserted@$OTHER_HOST', 'tel:+15550199', 'x-tolvek-e2e:inserted',
                     'https://$OTHER_HOST/schemes?id=e2e-schemes']) {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.body.append(frame);
  }
  return true;"
check_json "a frame of another host tried its schemes" "$(wait_report '.kind == "schemes-tried"')" \
  '.id == "e2e-schemes" and .top == false'
step mail-link "
  const link = document.createElement('a');
  link.id = 'e2e-mail-link';
  link.href = 'mailto:top@$OTHER_HOST';
  link.textContent = 'mail';
  link.style.cssText = 'position:fixed;inset:0;display:block;z-index:9';
  document.body.append(link);
  return true;"
focus_main
xdotool mousemove --window "$WIN" 640 420 click 1
wait_opened 1
sleep 0.5
check "only the click on the start page's mail link reached the default handler, no frame did" \
  test "$(cat "$OPENED")" = "mailto:top@$OTHER_HOST"
step mail-link-after 'document.getElementById("e2e-mail-link").remove(); return location.href;'
check_json "the start page stays after the mail link" "$STEP" ".token == \"$TOKEN\""

# A refused top-level load leaves the page as it was, whatever happens to its request: nothing
# listens at [::1]:5173, /hang drops the request after a while without an answer, and an address
# of the app host redirects to the unreachable host. Each address still goes to the default handler.
: >"$OPENED"
step marker 'window.__marker = 42; return true;'
refused_load() { # description, target, the line the default handler must get
  step "refused-$1" "
    const link = document.createElement('a');
    link.href = $(js_text "$2");
    document.body.append(link);
    link.click();
    link.remove();
    return true;"
  for _ in $(seq 1 150); do grep -qxF "$3" "$OPENED" && break; sleep 0.1; done
  check "$1: the address goes to the default handler" grep -qxF "$3" "$OPENED"
  step "refused-$1-after" 'await sleep(500); return { marker: window.__marker, href: location.href };'
  check_json "$1: the start page is untouched (the value it set is still there)" "$STEP" \
    ".token == \"$TOKEN\" and .value == {marker: 42, href: \"$APP_URL/salonview?client=desktop\"}"
}
refused_load "unreachable host" "http://[::1]:5173/" "http://[::1]:5173/"
refused_load "dropped request" "https://$OTHER_HOST/hang" "https://$OTHER_HOST/hang"
refused_load "redirect to an unreachable host" \
  "$APP_URL/redirect?to=$(jq -rn --arg v "http://[::1]:5173/redirected" '$v|@uri')" "http://[::1]:5173/redirected"

# window.open needs a user's click to be tried at all: a real click on a button that fills the page.
: >"$OPENED"
step popup-button "
  const button = document.createElement('button');
  button.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;z-index:9';
  button.onclick = () => {
    const opened = window.open('https://$OTHER_HOST/popup');
    report({ kind: 'popup', opened: opened !== null && opened !== undefined });
  };
  document.body.append(button);
  return true;"
focus_main
xdotool mousemove --window "$WIN" 640 420 click 1
check_json "window.open gives the page no window" "$(wait_report '.kind == "popup"' 10)" '.opened == false'
wait_opened 1
check "window.open of a foreign address goes to the default handler" \
  test "$(cat "$OPENED")" = "https://$OTHER_HOST/popup"
sleep 0.5
check "window.open opens no second window" test "$(app_windows | wc -l)" = 1
step after-popup 'return location.href;'
check_json "the start page stays after window.open" "$STEP" ".token == \"$TOKEN\""

# --- a second launch opens its deep link in this window and brings it to the front ------------------
# The next page learns that the user is signed out: the badge is cleared.
badge_answer '401 {"error":"signed out"}'
minimize_main
check "the minimized window is not the active one" test "$(xdotool getactivewindow 2>/dev/null)" != "$WIN"
DISPLAY='' "$BINARY" "tolvek://chat/abc?x=1" >"$WORK/second.log" 2>&1
check "the second launch exits 0" test $? = 0
check "the first window is unminimized and focused" wait_active
check "still one window" test "$(app_windows | wc -l)" = 1
check "tolvek://chat/abc?x=1 opens $APP_URL/chat/abc?x=1 in the first window" \
  has_report ".kind == \"ready\" and .href == \"$APP_URL/chat/abc?x=1\"" 20
check "a 401 answer to the new page's poll clears the badge" wait_badge 0 false

# --- a first launch with a deep link opens it once set up -------------------------------------------
kill -TERM "$APP_PID"
wait "$APP_PID"
check "a termination signal quits the first instance with status 0" test $? = 0
"$BINARY" "tolvek:inbox/today?from=launch" >"$WORK/cold.log" 2>&1 &
APP_PID=$!
check "a first launch opens its own tolvek: address" \
  has_report ".kind == \"ready\" and .href == \"$APP_URL/inbox/today?from=launch\"" 30
step cookies-after-relaunch "$cookies_seen"
check_json "the new launch is still signed in: the page's cookie and the server's HttpOnly cookie came back" \
  "$STEP" ".value == $SIGNED_IN"
check "the cookies are kept in webkit in the app data folder" test -s "$APP_DATA/webkit/cookies.sqlite"

# --- a second launch while the first is still starting: answered at once, its link opened later ----
kill -TERM "$APP_PID"
wait "$APP_PID"
rm -f "$APP_DATA/instance.address" # the record of the instance that just ended
"$BINARY" >"$WORK/starting.log" 2>&1 &
APP_PID=$!
for _ in $(seq 1 6000); do [ -s "$APP_DATA/instance.address" ] && break; sleep 0.01; done
check "the starting instance listens" test -S "$(cat "$APP_DATA/instance.address" 2>/dev/null)"
DISPLAY='' "$BINARY" "tolvek://chat/during-start" >"$WORK/during-start.log" 2>&1
check "a second launch while the first starts exits 0" test $? = 0
check "its tolvek: address opens once the first one's window exists" \
  has_report ".kind == \"ready\" and .href == \"$APP_URL/chat/during-start\"" 30

fi # the page-side API is there

if [ "$failures" -ne 0 ]; then
  echo "$failures page check(s) failed"
  echo "--- reports"; cat "$REPORTS" 2>/dev/null
  echo "--- requests"; cat "$REQUESTS" 2>/dev/null
  echo "--- app log"; cat "$WORK/app.log"
  echo "--- app log of the launch with a deep link"; cat "$WORK/cold.log" 2>/dev/null
  echo "--- shell log"; cat "$SHELL_LOG" 2>/dev/null
  exit 1
fi
echo "page checks passed"

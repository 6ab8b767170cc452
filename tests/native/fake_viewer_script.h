// The stand-in for an external viewer: a shell program put on PATH (under a
// viewer's name) that writes down how it was started into $FAKE_RECORD/<name>
// and then behaves as $FAKE_MODE says. Used by the SDK's tests
// (fake_viewer.h) and by the client's, which have no SDK internals.
#pragma once

namespace orvik::sdk::test {

inline constexpr char kFakeViewerScript[] = R"(#!/bin/sh
rec="$FAKE_RECORD/${0##*/}"
/usr/bin/env > "$FAKE_RECORD/.env.$$"
PATH=/usr/bin:/bin
mkdir -p "$rec"
mv "$FAKE_RECORD/.env.$$" "$rec/env"
echo $$ > "$rec/pid"
echo "$$" >> "$FAKE_RECORD/${0##*/}.starts"
i=0
for a in "$@"; do
  printf '%s' "$a" > "$rec/arg$i"
  if [ -f "$a" ]; then cp "$a" "$rec/file"; stat -c %a "$a" > "$rec/filemode"; fi
  i=$((i+1))
done
echo $i > "$rec/argc"
cat > "$rec/stdin"
case "$FAKE_MODE" in
  run)
    # What the real viewers say once connected: remote-viewer's main channel
    # (--debug, on stdout) and FreeRDP's connection state (its log, on fd 3).
    echo "(remote-viewer:$$): virt-viewer-DEBUG: 00:00:00.000: main channel: opened"
    { echo "[DEBUG][com.freerdp.core.nego] - Negotiated NLA security"
      echo "[DEBUG][com.freerdp.core.connection] - rdp_client_transition_to_state CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE"; } >&3 2>/dev/null
    exec sleep 30 ;;
  silent) exec sleep 30 ;;
  script) printf '%b' "$FAKE_OUTPUT"; exit "${FAKE_EXIT:-0}" ;;
  script-run) printf '%b' "$FAKE_OUTPUT"; exec sleep 30 ;;
  script-late) printf '%b' "$FAKE_OUTPUT"; sleep "$FAKE_DELAY"; exit "${FAKE_EXIT:-0}" ;;
  exit0) exit 0 ;;
  auth) echo "[ERROR][com.freerdp.core] - ERRCONNECT_LOGON_FAILURE [0x00020014]" >&2; exit 132 ;;
  *) echo "something broke" >&2; exit 3 ;;
esac
)";

}  // namespace orvik::sdk::test

#!/usr/bin/env bash
# Runs one short VM job end to end on this host, without VirtualBox: the real
# wrapper, started by the client stand-in in a fresh slot, against the
# VirtualBox stand-in. Called by `make demo` after the build:
#
#   tools/demo.sh BUILD_DIR
#
# Everything lives under BUILD_DIR/demo (wiped first): slot/ is the job's slot,
# vbox/ the stand-in's VirtualBox home, client.txt what the client reported.
# The job runs about 30 seconds of job time, takes one snapshot on the way
# (its disk image is dated at the epoch, which fixes the checkpoint offset at
# 18 seconds), hands the guest its data on the floppy image and ends by
# itself. Nothing of it is left running afterwards.
set -u

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" 2>/dev/null && pwd) || {
    echo "demo: no build directory '${1:-build}' (run make first)" >&2
    exit 2
}
wrapper=$build/vmcorral
client=$build/tools/norla_client
guest=$build/tools/floppy_guest
for exe in "$wrapper" "$client" "$guest"; do
    if [ ! -x "$exe" ]; then
        echo "demo: $exe is missing (run make first)" >&2
        exit 2
    fi
done

demo=$build/demo
slot=$demo/slot
home=$demo/vbox
export PATH="$here:$PATH"
export VBOX_USER_HOME=$home

# A VM process of the stand-in names its home on its command line; these are
# the ones of this demo.
vm_processes() {
    local f pid
    for f in /proc/[0-9]*/cmdline; do
        pid=${f#/proc/}
        pid=${pid%/cmdline}
        if { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -qF -- "--vboxstub-vm-process $home "; then
            echo "$pid"
        fi
    done
}

# Powers off and removes whatever VM the demo's VirtualBox home still knows.
# A stand-in VM process also quits by itself within a second once its VM is
# unregistered.
remove_leftovers() {
    local name
    [ -d "$home" ] || return 0
    VBoxManage list vms 2>/dev/null | sed -n 's/^"\(.*\)" {.*}$/\1/p' | while read -r name; do
        VBoxManage controlvm "$name" poweroff >/dev/null 2>&1
        VBoxManage unregistervm "$name" --delete >/dev/null 2>&1
    done
}

background=()
client_done=
finish() {
    local pid
    # Interrupted while the job runs: the client does not pass a signal on,
    # so stop its wrapper first.
    if [ -z "$client_done" ]; then
        pid=$(sed -n 's/^norla_client: started .* pid \([0-9]*\)$/\1/p' "$demo/client.txt" 2>/dev/null)
        [ -n "$pid" ] && kill "$pid" 2>/dev/null
    fi
    for pid in "${background[@]}"; do
        kill "$pid" 2>/dev/null
    done
    remove_leftovers
}
trap finish EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

remove_leftovers
rm -rf "$demo"
mkdir -p "$slot" "$home"

# The job: 30 seconds, checkpoints at least 10 seconds apart, the floppy
# channel with the short assignment form, and the "output" file at the end.
cat >"$slot/vbox_job.xml" <<'EOF'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>30</job_duration>
  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>
  <enable_floppyio/>
  <enable_tabo_dataformat/>
</vbox_job>
EOF
head -c 65536 /dev/zero >"$slot/vm_image.vdi"
touch -d @0 "$slot/vm_image.vdi"

# The stand-in's guest: a few log lines of its own, never powering off (the
# job ends by its duration), a light CPU load.
cat >"$home/stub.json" <<'EOF'
{"vm": {"lifetime": null, "cpu_share": 0.02,
        "guest_log": [{"at": 0.3, "text": "BIOS: Booting from Hard Disk..."},
                      {"at": 2, "text": "demo guest: reading the job data from the floppy"},
                      {"at": 5, "text": "demo guest: crunching numbers"},
                      {"at": 15, "text": "demo guest: half way"},
                      {"at": 25, "text": "demo guest: almost done"}]}}
EOF

echo "== vmcorral demo: a job of 30 seconds of VM run time in $slot"
echo "   (the client's elapsed time also counts the VM's creation and removal,"
echo "   a few seconds more)"
echo "   VirtualBox stand-in home $home"
echo

# The client, with a checkpoint period short enough for the job's own
# schedule to decide when the snapshot is taken.
"$client" --slot "$slot" --lines --checkpoint-period 5 --result-name demo_job_0 \
    --timeout 240 -- "$wrapper" >"$demo/client.txt" 2>&1 &
client_pid=$!
background+=("$client_pid")

# Live view: the client's report (every fifth status line, and the last
# one before the end) and the wrapper's own log, both followed until the
# client ends. The wrapper's last report comes a second or so before the
# job's end; a job that ended complete (status 0 and the finish marker) is
# shown at 100 % as the last progress line.
tail --pid="$client_pid" -s 0.2 -n +1 -F "$demo/client.txt" 2>/dev/null | (
    n=0
    held=""
    last=""
    ended=""
    while IFS= read -r line; do
        case $line in
        *" status fraction "*)
            n=$((n + 1))
            last=$line
            if [ $((n % 5)) -ne 1 ]; then
                held=$line
                continue
            fi
            held=""
            ;;
        "norla_client: exit status "*)
            [ -n "$held" ] && echo "  $held"
            held=""
            [ "$line" = "norla_client: exit status 0" ] && ended=1
            # The last report may have reached 100 % by itself.
            case $last in *" fraction 100.00% "*) ended="" ;; esac
            ;;
        "norla_client: finish marker present")
            [ -n "$ended" ] && echo "  the job's end: 100.00% done (exit status 0, finish marker present)"
            ;;
        esac
        echo "  $line"
    done
) &
background+=($!)
tail --pid="$client_pid" -s 0.2 -n +1 -F "$slot/stderr.txt" 2>/dev/null |
    grep --line-buffered -E 'starting$|Detected: VirtualBox|Checkpoint interval offset|Create VM|Starting VM|Successfully started|Guest Log|snapshot|Checkpoint completed|Setting CPU throttle|Powering off|Removing VM|exited|Premature|ERROR|NOTE' |
    sed -u -e 's/^[0-9]*-[0-9]*-[0-9]* //' -e 's/^/  wrapper | /' &
background+=($!)

# The guest's side of the floppy: read what the host sent, once the VM runs.
(
    for _ in $(seq 1 240); do
        if grep -qs 'Successfully started VM' "$slot/stderr.txt"; then
            for img in "$slot"/vm_floppy*.img; do
                [ -f "$img" ] && exec "$guest" --wait 60 "$img" >"$demo/floppy.txt" 2>&1
            done
        fi
        sleep 0.25
    done
) &
floppy_pid=$!
background+=("$floppy_pid")

wait "$client_pid"
status=$?
client_done=1
sleep 0.5 # the followers print their last lines
kill "$floppy_pid" 2>/dev/null
wait 2>/dev/null
background=()

echo
echo "== How the job ended"
sed -n 's/^norla_client: \(exit status\|killed by\|finish marker\|no finish marker\|no temporary exit\|temporary exit\)/  \1/p' \
    "$demo/client.txt"
if [ -f "$slot/output" ]; then
    echo "  output file: $(cat "$slot/output")"
fi
if [ -f "$slot/vbox_checkpoint.txt" ]; then
    echo "  last checkpoint (elapsed, cpu, ports): $(cat "$slot/vbox_checkpoint.txt")"
fi
if [ -s "$demo/floppy.txt" ]; then
    echo "  the guest found on its floppy:"
    sed -e '${/^$/d}' -e 's/^/    /' "$demo/floppy.txt"
fi
vms=$(VBoxManage list vms 2>/dev/null)
echo "  VMs still registered: ${vms:-none}"

# No VM process may outlive the demo.
remove_leftovers
left=""
for _ in 1 2 3 4 5 6; do
    left=$(vm_processes)
    [ -z "$left" ] && break
    sleep 0.5
done
if [ -n "$left" ]; then
    echo "  VM processes still running: $left (stopping them)"
    for pid in $left; do kill "$pid" 2>/dev/null; done
else
    echo "  VM processes still running: none"
fi

echo
echo "== Logs"
echo "  wrapper log        $slot/stderr.txt"
echo "  VBoxManage trace   $slot/vbox_trace.txt ($(grep -c '^Command: ' "$slot/vbox_trace.txt" 2>/dev/null || echo 0) commands; bare command lines in vbox_replay.txt)"
[ -f "$slot/VBox.log" ] && echo "  VM log (copy)      $slot/VBox.log"
[ -f "$slot/VBoxSVC.log" ] && echo "  VBoxSVC.log (copy) $slot/VBoxSVC.log"
echo "  client report      $demo/client.txt"
exit "$status"

#!/bin/sh
# What one state query of the real VBoxManage costs the host, measured in a
# root that holds the real VirtualBox (no kernel driver needed):
#
#   real_vboxmanage_cost.sh ROOT [RUNS]
#
# Runs isolated: in a mount namespace of its own with a private tmpfs on
# ROOT/tmp, so that VBoxSVC's socket and home are its own and no service
# started by anyone else is talked to or disturbed. Registers a powered-off
# VM, then runs `showvminfo NAME --machinereadable` RUNS times through the
# distribution's launcher script and RUNS times calling the binary directly.
# Prints, in milliseconds of CPU per query:
#   launcher_ms N   (the launcher and everything it starts)
#   direct_ms N     (the binary alone)
#   service_ms N    (what VBoxSVC spent per query meanwhile)
# Needs root (unshare, mount, chroot). Exit status 1 when it cannot measure.
set -eu
root=${1:?usage: real_vboxmanage_cost.sh ROOT [RUNS]}
runs=${2:-20}
[ -x "$root/usr/lib/virtualbox/VBoxManage" ] || exit 1

exec unshare -m sh -eu -c '
root=$1 runs=$2
mount --make-rprivate / 2>/dev/null || true
mount -t tmpfs tmpfs "$root/tmp"
exec chroot "$root" /bin/bash -eu -c "
export VBOX_USER_HOME=/tmp/bench_home LC_ALL=C HOME=/tmp
mkdir -p \$VBOX_USER_HOME
VBoxManage -q createvm --name bench_cost --basefolder /tmp --register >/dev/null 2>&1
VBoxManage -q showvminfo bench_cost --machinereadable >/dev/null 2>&1
mine=\$(readlink /proc/self/ns/mnt)
svc=
for p in \$(ls /proc | grep -E \"^[0-9]+\$\"); do
  [ \"\$(cat /proc/\$p/comm 2>/dev/null)\" = VBoxSVC ] || continue
  [ \"\$(readlink /proc/\$p/ns/mnt 2>/dev/null)\" = \"\$mine\" ] && svc=\$p
done
svc_ticks() { [ -n \"\$svc\" ] && awk \"{print \\\$14 + \\\$15}\" /proc/\$svc/stat || echo 0; }
# times must run in this shell itself: a subshell has children of its own.
child_ms() { tail -1 \$1 | awk \"{ split(\\\$1, u, /[ms]/); split(\\\$2, s, /[ms]/); printf \\\"%.3f\\\", (u[1]*60 + u[2] + s[1]*60 + s[2]) * 1000 }\"; }
hz=\$(getconf CLK_TCK)
s0=\$(svc_ticks); times >/tmp/times0
i=0; while [ \$i -lt $runs ]; do VBoxManage -q showvminfo bench_cost --machinereadable >/dev/null 2>&1; i=\$((i+1)); done
times >/tmp/times1
i=0; while [ \$i -lt $runs ]; do /usr/lib/virtualbox/VBoxManage -q showvminfo bench_cost --machinereadable >/dev/null 2>&1; i=\$((i+1)); done
times >/tmp/times2; s2=\$(svc_ticks)
c0=\$(child_ms /tmp/times0); c1=\$(child_ms /tmp/times1); c2=\$(child_ms /tmp/times2)
awk -v a=\$c0 -v b=\$c1 -v c=\$c2 -v n=$runs -v s0=\$s0 -v s2=\$s2 -v hz=\$hz \"BEGIN {
  printf \\\"launcher_ms %.2f\\\\n\\\", (b - a) / n
  printf \\\"direct_ms %.2f\\\\n\\\", (c - b) / n
  printf \\\"service_ms %.2f\\\\n\\\", (s2 - s0) * 1000 / hz / (2 * n) }\"
VBoxManage -q unregistervm bench_cost --delete >/dev/null 2>&1 || true
[ -n \"\$svc\" ] && kill \$svc 2>/dev/null || true
"
' sh "$root" "$runs"

#!/bin/busybox sh
# The kernel bench's guest: loads the USB host, storage and disk modules, plugs the keys in
# through the USB key emulator, then runs the bench client through each transport, as root and
# as an unprivileged user, and powers off. Everything it says goes to the serial console.
/bin/busybox --install -s /bin
. /etc/bench.env   # SERIAL1 SERIAL2 EMULATOR_FLAGS
export PATH=/bin:/opt/korvex/bin LD_LIBRARY_PATH=/opt/korvex/lib
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mkdir -m 1777 /run/lock   # as every Linux system has it: the machine-wide key locks live there
# The key locks' folder as the package's tmpfiles entry lays it out: root and the keys' group.
mkdir /run/lock/korvex && chgrp plugdev /run/lock/korvex && chmod 3770 /run/lock/korvex
echo "bench: kernel $(uname -r)"
while read -r ko; do insmod "$ko" 2>/dev/null || echo "bench: $(basename "$ko") not loaded"; done </etc/modules.txt
# What udev's rule does on a desktop: the key's USB device node goes to the user at the seat.
uevent /bin/bench-hotplug &

disks() { ls /sys/block | grep -c '^sd'; }
wait_disks() {  # count: waits up to 30 s for exactly that many disks
  n=0
  while [ "$(disks)" -ne "$1" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
  [ "$(disks)" -eq "$1" ]
}
# One control line to the emulator, returning once it has been carried out.
ctl() {
  before=$(wc -l </run/usbkeys.ack)
  echo "$*" >/run/usbkeys.ctl
  n=0
  while [ "$(wc -l </run/usbkeys.ack)" -le "$before" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
}

cp /keys/k1.vkey /keys/k2.vkey /run/
: >/run/usbkeys.ack
korvex-usb-key-emulator $EMULATOR_FLAGS --control /run/usbkeys.ctl --ack /run/usbkeys.ack key=/run/k1.vkey key=/run/k2.vkey \
  "disk=GENERIC,USB Flash Disk,PLAINDISK00001" "later:disk=GENERIC,USB Flash Disk,PLAINDISK00002" &
wait_disks 3
chmod 0666 /run/usbkeys.ctl   # the unprivileged runs unplug and replug too
echo "bench: disks: $(for d in /sys/block/sd*; do printf '%s=%s ' "$(basename "$d")" "$(cat "$d/device/vendor")"; done)"
for d in /sys/block/sd*; do echo "bench: $(basename "$d") $(readlink -f "$d")"; done

# Factory-fresh keys for each run: unplugged, their files replaced, plugged back.
fresh_keys() {
  ctl detach 0; ctl detach 1; ctl detach 3
  wait_disks 1 || echo "bench: the keys' disks did not go"   # the kernel tears them down after the unplug
  cp /keys/k1.vkey /keys/k2.vkey /run/
  ctl attach 0; ctl attach 1
  wait_disks 3 || echo "bench: the keys' disks did not come back"
}

# name, user (root or bench), transport (auto, scsi, usb), client options...
run() {
  name=$1 who=$2 transport=$3
  shift 3
  fresh_keys
  chmod 0666 /dev/sd*   # even so, SG_IO's vendor commands need CAP_SYS_RAWIO
  printf 'linux_transport = %s\n' "$transport" | cat /etc/korvex-settings.conf - >/run/settings-$name.conf
  chmod 0644 /run/settings-$name.conf
  # The trace is "_Log" beside the program; each run writes its own files there.
  mkdir -p /opt/korvex/bin/_Log && chmod 1777 /opt/korvex/bin/_Log && rm -f /opt/korvex/bin/_Log/*
  echo "bench: run $name ($who, linux_transport = $transport)"
  export KORVEX_SETTINGS=/run/settings-$name.conf   # read when the library loads
  cmd="korvex-key-bench-client --keys $SERIAL1,$SERIAL2 --settings /run/settings-$name.conf $*"
  if [ "$who" = root ]; then sh -c "$cmd"; else su -p -s /bin/sh bench -c "$cmd"; fi
  echo "bench: run $name exit $?"
  # The library gives every interface back to the kernel's storage driver when it is done.
  expect=3
  case "$*" in *--unplug*) expect=4 ;; esac
  if wait_disks $expect; then echo "bench: run $name: every disk is back"; else
    echo "bench: run $name: FAIL - only $(disks) disks after the run"; fi
  grep -h -i -E 'rawio|refused|cannot' /opt/korvex/bin/_Log/* 2>/dev/null | head -3 | sed "s/^/bench: run $name trace: /"
}

replug="--measure 200 --disks-after 4 --unplug 'echo detach 0 >/run/usbkeys.ctl' --replug /bin/replug-key"
run root-scsi root auto "$replug"
run root-usb root usb "$replug"
run user-usb bench auto "$replug"
run user-scsi bench scsi --no-rawio
# The library's teardown while its event thread is still busy, a few times over (a fault there
# shows only now and then, in the exit status): as root through the USB transport, each client
# ends right after its last disconnect, while the kernel brings the keys' disks back.
printf 'linux_transport = usb\n' | cat /etc/korvex-settings.conf - >/run/settings-teardown.conf
chmod 0644 /run/settings-teardown.conf
export KORVEX_SETTINGS=/run/settings-teardown.conf
echo "bench: run teardown (root, linux_transport = usb, 6 clients one after another)"
: >/run/teardown.txt
statuses=
for i in 1 2 3 4 5 6; do
  korvex-key-bench-client --keys $SERIAL1,$SERIAL2 --settings /run/settings-teardown.conf --teardown --disks-after 3 >/run/teardown-1.txt 2>&1
  statuses="$statuses $?"
  cat /run/teardown-1.txt
  cat /run/teardown-1.txt >>/run/teardown.txt
  wait_disks 3 || echo "bench: run teardown: the keys' disks did not come back"
done
awk '/^[0-9]+ passed, [0-9]+ failed$/ {p += $1; f += $3} END {print p " passed, " f " failed"}' /run/teardown.txt
echo "bench: run teardown exit$statuses"
if wait_disks 3; then echo "bench: run teardown: every disk is back"; else echo "bench: run teardown: FAIL - only $(disks) disks"; fi
# Two processes on one key at once, one through each transport.
fresh_keys
chmod 0666 /dev/sd*
printf 'linux_transport = auto\n' | cat /etc/korvex-settings.conf - >/run/settings-pair.conf
export KORVEX_SETTINGS=/run/settings-pair.conf
hammer="korvex-key-bench-client --keys $SERIAL1,$SERIAL2 --settings /run/settings-pair.conf --hammer 8"
echo "bench: run pair (root through the disks and a user through USB, side by side)"
sh -c "$hammer" >/run/pair-root.txt 2>&1 &
root_pid=$!
su -p -s /bin/sh bench -c "$hammer" >/run/pair-user.txt 2>&1
user_status=$?
wait $root_pid
root_status=$?
sed 's/^/root: /' /run/pair-root.txt
sed 's/^/user: /' /run/pair-user.txt
cat /run/pair-root.txt /run/pair-user.txt | awk '/^[0-9]+ passed, [0-9]+ failed$/ {p += $1; f += $3} END {print p " passed, " f " failed"}'
echo "bench: run pair exit $root_status $user_status"
if wait_disks 3; then echo "bench: run pair: every disk is back"; else echo "bench: run pair: FAIL - only $(disks) disks"; fi
echo "bench: done"
poweroff -f

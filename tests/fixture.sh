# Sourced, as root, by the scripts that lay out loop devices, partitions and file systems for a
# test, with `set -eu` in force. Each step taken through it is undone when the script exits,
# newest first; a step that cannot be undone is reported and fails the script, whatever its
# status was.

fixture_undo=()

# undo_later COMMAND [ARGUMENT...]: runs the command when the script exits.
undo_later() {
    fixture_undo+=("$(printf '%q ' "$@")")
}

# undo_newest: runs the newest step still to be undone now, and forgets it.
undo_newest() {
    local step=${fixture_undo[-1]}
    unset 'fixture_undo[-1]'
    if ! eval "$step"; then
        echo "fixture: could not undo: $step" >&2
        return 1
    fi
}

fixture_exit() {
    local status=$? failed=0
    set +e
    while ((${#fixture_undo[@]} > 0)); do
        undo_newest || failed=1
    done
    if ((failed != 0)); then
        exit 1
    fi
    exit "$status"
}
trap fixture_exit EXIT

# attach VARIABLE FILE [OPTION...]: sets VARIABLE to a loop device over FILE, made with
# losetup's options.
attach() {
    local device
    device=$(losetup --find --show "${@:3}" "$2")
    undo_later losetup --detach "$device"
    printf -v "$1" %s "$device"
}

# ext4_loop VARIABLE IMAGE: makes an ext4 without a journal in IMAGE, and sets VARIABLE to a loop
# device over it.
ext4_loop() {
    mkfs.ext4 -q -F -O ^has_journal "$2"
    attach "$1" "$2"
}

# btrfs_loop VARIABLE IMAGE: makes a btrfs of 128 MiB in IMAGE, and sets VARIABLE to a loop
# device over it.
btrfs_loop() {
    truncate -s 128M "$2"
    mkfs.btrfs -q "$2" >/dev/null
    attach "$1" "$2"
}

# seeded_btrfs DIRECTORY: mounts at DIRECTORY, writable, a btrfs sprouted from the seed in
# seed.img, on loop device $S, onto sprout.img, on $T.
seeded_btrfs() {
    truncate -s 128M seed.img sprout.img
    mkfs.btrfs -q seed.img >/dev/null
    btrfstune -S 1 seed.img
    attach S seed.img
    attach T sprout.img
    # The seed is read-only, as mount says.
    mount_on "$S" "$1" 2>/dev/null
    btrfs device add -f "$T" "$1" >/dev/null
    mount -o remount,rw "$1"
}

# add_partitions DEVICE: adds the partitions of the table on DEVICE, and waits for the first
# one's node.
add_partitions() {
    partx --add "$1"
    undo_later partx --delete "$1"
    local try
    for try in $(seq 50); do
        if [[ -b ${1}p1 ]]; then
            return 0
        fi
        sleep 0.1
    done
    echo "fixture: no node for ${1}p1" >&2
    return 1
}

# mount_on SOURCE DIRECTORY [OPTION...]
mount_on() {
    mount "${@:3}" "$1" "$2"
    undo_later unmount "$2"
}

# unmount DIRECTORY: the kernel lets go of a detached loop device's file a moment after the
# detach, and until then the file system that holds it is busy.
unmount() {
    local try
    for try in $(seq 50); do
        if umount "$1" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    umount "$1"
}

# check REPORT COMMAND [ARGUMENT...]: runs a file system's check, writing what it says to REPORT
# and, if it found the file system clean, "clean" after it.
check() {
    local report=$1
    shift
    if "$@" >"$report" 2>&1; then
        echo clean >>"$report"
    fi
}

# numbers DEVICE: prints the device's numbers as sysfs writes them, MAJOR:MINOR.
numbers() {
    stat -Lc %Hr:%Lr "$1"
}

# await_closed PATH: waits until PATH, a file system's directory in /sys/fs, is gone, as it goes
# once every mount of the file system is, those of a mount namespace that has just ended among
# them, whose release the kernel may finish a moment after the namespace's last process.
await_closed() {
    local try
    for try in $(seq 50); do
        if [[ ! -e $1 ]]; then
            return 0
        fi
        sleep 0.1
    done
    echo "fixture: $1 is still there" >&2
    return 1
}

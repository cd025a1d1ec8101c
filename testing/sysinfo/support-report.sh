#!/bin/sh
# A stand-in for the product's support-report script, for the collector's
# tests. Run with the archive path as its one argument; it writes each line
# of FAKE_SYSINFO_PROGRESS (separated by ",", written as they are with printf
# "%b") on the descriptor named by COM_ZARVO_PROGRESS_FD, then acts by
# FAKE_SYSINFO_MODE:
#   ok (default)  writes the archive and exits 0
#   status        writes the archive and exits 3
#   none          writes no archive and exits 0
#   fifo          leaves a FIFO where the archive should be and exits 0
#   link          leaves a symbolic link to a file there and exits 0
#   sparse        leaves a 64 GiB sparse file there and exits 0
#   gate          waits until the file FAKE_SYSINFO_GATE exists, then as ok
#   hang          starts a child of its own, writes both process ids to
#                 FAKE_SYSINFO_PIDS and waits forever
# With FAKE_SYSINFO_RECORD set it first writes there the progress variable,
# COM_ZARVO_MONITOR ("unset" without one) and its umask.
archive=$1

if [ -n "$FAKE_SYSINFO_RECORD" ]; then
    {
        echo "progress_fd=$COM_ZARVO_PROGRESS_FD"
        echo "monitor=${COM_ZARVO_MONITOR-unset}"
        echo "umask=$(umask)"
    } > "$FAKE_SYSINFO_RECORD"
fi

if [ -n "$FAKE_SYSINFO_PROGRESS" ]; then
    old_ifs=$IFS
    IFS=,
    for line in $FAKE_SYSINFO_PROGRESS; do
        printf '%b' "$line" >&"$COM_ZARVO_PROGRESS_FD"
    done
    IFS=$old_ifs
fi

write_archive() {
    dir=$(mktemp -d)
    echo "report of $(hostname)" > "$dir/report.txt"
    tar -czf "$archive" -C "$dir" report.txt
    rm -rf "$dir"
}

case "${FAKE_SYSINFO_MODE:-ok}" in
ok) write_archive; exit 0 ;;
status) write_archive; exit 3 ;;
none) exit 0 ;;
fifo) mkfifo "$archive"; exit 0 ;;
link) echo linked > "$archive.target"; ln -s "$archive.target" "$archive"; exit 0 ;;
sparse) truncate -s 64G "$archive"; exit 0 ;;
gate)
    while [ ! -e "$FAKE_SYSINFO_GATE" ]; do sleep 0.05; done
    write_archive; exit 0
    ;;
hang)
    sleep 1000 &
    echo "$$ $!" > "$FAKE_SYSINFO_PIDS.tmp"
    mv "$FAKE_SYSINFO_PIDS.tmp" "$FAKE_SYSINFO_PIDS"
    wait
    ;;
esac

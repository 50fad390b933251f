"""What tools/mutation_campaign.py and tools/hostile_disk_check.py share: the fixture scripts' reader of NTFS,
FAT32 and exFAT (fixtool), the modes of recover_image, and one run of a mode under resource limits with its peak
memory measured by /usr/bin/time."""
import collections
import importlib.util
import os
import resource
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
FIXTURE_SRC = os.path.join(ROOT, "tests", "fixtures")
_spec = importlib.util.spec_from_file_location("fixtool", os.path.join(FIXTURE_SRC, "fixtool.py"))
fixtool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtool)

# Each mode's words on recover_image's command line: the first before the image and the output folder, the rest
# after them.
MODES = {
    "undelete": ["undelete"],
    "by-type": ["undelete", "--by-type"],
    "unformat-ntfs": ["unformat", "--fs", "ntfs"],
    "unformat-fat32": ["unformat", "--fs", "fat32"],
    "unformat-exfat": ["unformat", "--fs", "exfat"],
    "partition": ["partition"],
    "fullscan": ["fullscan"],
}


def parse_modes(text):
    """The modes of a comma-separated --modes value; an unknown one ends the program."""
    modes = [m for m in text.split(",") if m]
    for m in modes:
        if m not in MODES:
            raise SystemExit("unknown mode %s (modes: %s)" % (m, ", ".join(MODES)))
    return modes


# rc: the exit status (negative: the signal); hung: killed at the timeout; timed: what /usr/bin/time wrote;
# rss: the peak resident memory in KiB, or None.
Run = collections.namedtuple("Run", "rc stdout stderr hung seconds timed rss")


def run_mode(recover, mode, image, out, cwd, rss_file, timeout, fsize_limit, as_limit=None, env=None):
    """Runs recover_image in one mode in its own session, with a file-size limit (a write past it fails with
    EFBIG: SIGXFSZ is ignored), no core files and, when given, an address-space limit; kills the session at the
    timeout."""

    def preexec():
        os.setsid()
        if as_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (as_limit, as_limit))
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails (EFBIG) instead

    argv = MODES[mode]
    started = time.monotonic()
    # /usr/bin/time runs outside the limit's reach only in name: it inherits it, and needs little.
    proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file, recover, argv[0], image, out] +
                            argv[1:], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec,
                            env=env)
    hung = False
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        hung = True
    seconds = time.monotonic() - started
    timed = open(rss_file).read() if os.path.exists(rss_file) else ""
    words = timed.split()
    rss = int(words[-1]) if words and words[-1].isdigit() else None
    return Run(proc.returncode, stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"), hung, seconds,
               timed, rss)

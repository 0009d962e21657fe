"""A small network of our own for Dask clusters "across machines": network namespaces
joined by veth pairs to a bridge that lives in a namespace of its own, addresses from
198.18.0.0/15 only, and the certificates of a mutual-TLS cluster made with the same
openssl commands the README gives. Needs root, `ip` and `openssl`.

Everything made here (namespaces, links, mounts, processes) is removed by close():
the processes are found through their namespace, so a worker that made itself a
session leader is found as well, and the links and tmpfs mounts go with their
namespaces."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

SUBNET = "198.18.18"  # 198.18.0.0/15 is reserved for network benchmark tests

# The README's commands: a CA, then a key and a certificate signed by it per endpoint.
MAKE_CA = ('openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 '
           '-subj "/CN=campaign CA" -keyout ca.key -out ca.pem')
LEAF_EXTENSIONS = "printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth,clientAuth\\n' > leaf.ext"
MAKE_LEAF = ('openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" '
             '-keyout $name.key -out $name.csr && '
             'openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 '
             '-extfile leaf.ext -out $name.pem')


def missing() -> str | None:
    """Why these networks cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    for tool in ("ip", "openssl", "unshare", "mount"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    probe = f"t18probe{uuid.uuid4().hex[:6]}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"needs ip netns: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def make_pki(folder: Path, names: list[str]) -> dict[str, tuple[str, str, str]]:
    """A CA in `folder` and, per name, (CA, certificate, key) as file paths."""
    folder.mkdir(parents=True, exist_ok=True)
    script = " && ".join([MAKE_CA, LEAF_EXTENSIONS] +
                         [MAKE_LEAF.replace("$name", name) for name in names])
    subprocess.run(["sh", "-c", script], cwd=folder, check=True, capture_output=True)
    return {name: (str(folder / "ca.pem"), str(folder / f"{name}.pem"), str(folder / f"{name}.key"))
            for name in names}


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


class Network:
    """Namespaces on one bridge; each gets `SUBNET.<host>/24` and its own loopback."""

    def __init__(self) -> None:
        self.tag = f"t18{uuid.uuid4().hex[:6]}"
        self.hub = f"{self.tag}-hub"
        self.namespaces: list[str] = []
        self.processes: list[subprocess.Popen] = []
        _ip("netns", "add", self.hub)
        self.namespaces.append(self.hub)
        try:
            _ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.hub, "link", "set", "br0", "up")
        except subprocess.CalledProcessError:
            self.close()
            raise

    def add(self, role: str, host: int) -> str:
        """A namespace joined to the bridge; returns its name. Its address is
        address(host)."""
        name = f"{self.tag}-{role}"
        _ip("netns", "add", name)
        self.namespaces.insert(0, name)
        _ip("-n", name, "link", "set", "lo", "up")
        port = f"p{host}"
        # Made inside the hub, its peer straight inside the new namespace: the
        # machine's own namespace never sees these links.
        _ip("-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name)
        _ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
        _ip("-n", name, "addr", "add", f"{address(host)}/24", "dev", "eth0")
        _ip("-n", name, "link", "set", "eth0", "up")
        return name

    def start(self, namespace: str, command: list[str], env: dict[str, str],
              hide: Path | None = None, log: Path | None = None) -> subprocess.Popen:
        """Runs `command` in `namespace`; with `hide`, also in a mount namespace of its
        own where an empty tmpfs lies over that folder."""
        if hide is not None:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs tmpfs "$0" && exec "$@"', str(hide), *command]
        out = open(log, "ab") if log is not None else subprocess.DEVNULL
        try:
            process = subprocess.Popen(["ip", "netns", "exec", namespace, *command], env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        finally:
            if log is not None:
                out.close()
        self.processes.append(process)
        return process

    def run(self, namespace: str, command: list[str], env: dict[str, str] | None = None,
            timeout: float = 300) -> subprocess.CompletedProcess:
        return subprocess.run(["ip", "netns", "exec", namespace, *command], env=env, capture_output=True,
                              text=True, timeout=timeout)

    def stop(self, process: subprocess.Popen, grace: float = 10.0) -> None:
        """Ends a process started here and everything in its group."""
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()

    def pids(self, namespace: str) -> list[int]:
        found = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True)
        return [int(p) for p in found.stdout.split()]

    def close(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                with _suppressed():
                    os.killpg(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        for process in self.processes:
            with _suppressed():
                process.wait(max(0.1, deadline - time.monotonic()))
        # Whatever is left in our namespaces is ours: workers that made themselves
        # session leaders, the solver programs they started.
        for _ in range(50):
            left = [pid for name in self.namespaces for pid in self.pids(name)]
            if not left:
                break
            for pid in left:
                with _suppressed():
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)
        for process in self.processes:
            with _suppressed():
                process.wait(5)
        for name in self.namespaces:  # the hub last: its veth ends go with the others
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.namespaces = []


class _suppressed:
    def __enter__(self) -> None:
        return None

    def __exit__(self, kind, value, traceback) -> bool:
        return kind is not None and issubclass(kind, (OSError, subprocess.TimeoutExpired))


# Less background work in every Dask process (the README's optional settings): the
# event loop's tick, system and memory monitors less often, no statistical profiler.
QUIET = {"DASK_DISTRIBUTED__ADMIN__TICK__INTERVAL": "1s",
         "DASK_DISTRIBUTED__ADMIN__SYSTEM_MONITOR__INTERVAL": "5s",
         "DASK_DISTRIBUTED__WORKER__MEMORY__MONITOR_INTERVAL": "1s",
         "DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED": "False"}


def cpu_seconds(pids: list[int]) -> dict[int, float]:
    """CPU time of each process so far, with that of its children it has waited for."""
    tick = os.sysconf("SC_CLK_TCK")
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found[pid] = sum(int(x) for x in fields[11:15]) / tick  # utime stime cutime cstime
    return found


def address(host: int) -> str:
    return f"{SUBNET}.{host}"


def dask_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONWARNINGS"] = "ignore:Hosting Mono versions before"
    env.update(extra or {})
    return env


# --no-dashboard leaves the health and metrics server listening on every interface:
# scheduler and workers bind theirs to loopback instead. Over TLS, the scheduler and
# the nannies take the README's preload that keeps a lost peer from closing their other
# connections (the workers take it with their first job, or with the session preload).
def scheduler_command(host: int, port: int, tls: tuple[str, str, str] | None) -> list[str]:
    command = [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", address(host),
               "--port", str(port), "--dashboard-address", "127.0.0.1:0"]
    if tls is not None:
        ca, cert, key = tls
        command += ["--protocol", "tls", "--tls-ca-file", ca, "--tls-cert", cert, "--tls-key", key,
                    "--preload", "brennic_computer.batch.tls"]
    return command


def worker_command(scheduler: str, host: int, tls: tuple[str, str, str] | None,
                   installation: dict[str, str] | None = None) -> list[str]:
    """A one-thread worker under a nanny; with `installation` (directory, settings,
    data_sources), one that sets its session up as it starts (the README's preload)."""
    command = [sys.executable, "-m", "distributed.cli.dask_worker", scheduler, "--nthreads", "1",
               "--nworkers", "1", "--host", address(host), "--dashboard-address", "127.0.0.1:0"]
    if tls is not None:
        ca, cert, key = tls
        command += ["--tls-ca-file", ca, "--tls-cert", cert, "--tls-key", key,
                    "--preload-nanny", "brennic_computer.batch.tls"]
    if installation is not None:
        command += ["--preload", "brennic_computer.batch.preload", "--installation", installation["directory"],
                    "--settings", installation["settings"], "--data-sources", installation["data_sources"]]
    return command


# The README's worker setting: a worker waiting for its scheduler tries again within
# a second or two of its return (Dask backs off up to this long between tries).
WORKER_SETTINGS = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}
# The README's scheduler settings.
SCHEDULER_SETTINGS = {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1",
                      "DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION": "1.0",
                      "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "15s"}


class Services:
    """A TLS scheduler (host 1) and worker machines, each machine's worker under a loop
    that starts it again when it ends, as a service manager does (a Dask worker ends
    when it loses its scheduler), and a caller namespace (host 21). Its solver programs
    append to `run_log`. With `installation`, each worker sets its session up for it as
    it starts."""

    def __init__(self, root: Path, machines: dict[str, int], installation: dict[str, str] | None = None) -> None:
        self.root, self.machines, self.installation = root, machines, installation
        self.run_log = root / "runs.log"
        (root / "worker-temp").mkdir(parents=True, exist_ok=True)
        self.pki = make_pki(root / "pki", ["scheduler", *machines, "caller"])
        self.address = f"tls://{address(1)}:8786"
        self.net = Network()
        self.scheduler: subprocess.Popen | None = None
        self.services: dict[str, list[subprocess.Popen]] = {}
        try:
            self.namespaces = {role: self.net.add(role, host) for role, host in
                               (("scheduler", 1), *machines.items(), ("caller", 21))}
        except BaseException:
            self.net.close()
            raise

    def start_scheduler(self) -> None:
        self.scheduler = self.net.start(self.namespaces["scheduler"], scheduler_command(
            1, 8786, self.pki["scheduler"]), dask_env({**SCHEDULER_SETTINGS, **QUIET}),
            log=self.root / "scheduler.log")

    def kill_scheduler(self) -> None:
        if self.scheduler is not None:
            self.stop_group(self.scheduler)

    def scheduler_down(self) -> bool:
        return self.scheduler is None or self.scheduler.poll() is not None

    def start_machine(self, name: str, hide: Path | None = None, again: bool = True) -> None:
        """A worker service on the machine (a second call adds another beside it);
        without `again`, a worker nobody starts again when it ends."""
        command = worker_command(self.address, self.machines[name], self.pki[name], self.installation)
        if again:
            command = ["sh", "-c", 'while :; do "$@"; sleep 1; done', "sh", *command]
        env = dask_env({"TMPDIR": str(self.root / "worker-temp"),
                        "BRENNIC_STANDIN_RUN_LOG": str(self.run_log), **WORKER_SETTINGS, **QUIET})
        self.services.setdefault(name, []).append(self.net.start(
            self.namespaces[name], command, env, hide=hide, log=self.root / f"{name}.log"))

    def kill_machine(self, name: str) -> None:
        """Every process of the machine, at once, as a machine that is lost."""
        for pid in self.net.pids(self.namespaces[name]):
            with _suppressed():
                os.kill(pid, signal.SIGKILL)
        for service in self.services.pop(name):
            service.wait(10)

    def stop_group(self, process: subprocess.Popen) -> None:
        with _suppressed():
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(10)

    def link(self, name: str, up: bool) -> None:
        _ip("-n", self.net.hub, "link", "set", f"p{self.machines[name]}", "up" if up else "down")

    def stop_all(self) -> None:
        for name in list(self.services):
            self.kill_machine(name)
        self.kill_scheduler()
        self.scheduler = None

    def call(self, command: list[str], name: str, env: dict[str, str] | None = None
             ) -> tuple[subprocess.Popen, Path, Path]:
        """`command` in the caller's namespace, its output into NAME.out and NAME.err."""
        out, err = self.root / f"{name}.out", self.root / f"{name}.err"
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            process = subprocess.Popen(["ip", "netns", "exec", self.namespaces["caller"], *command],
                                       env=dask_env(env), stdout=stdout, stderr=stderr,
                                       start_new_session=True)
        self.net.processes.append(process)
        return process, out, err

    def solver_programs(self) -> list[str]:
        """The solver programs running on the worker machines."""
        found = []
        for name in self.machines:
            for pid in self.net.pids(self.namespaces[name]):
                try:
                    command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
                except OSError:
                    continue
                if "/Solvers/" in command:
                    found.append(command[:160])
        return found

    def starts(self) -> dict[str, int]:
        """How many times each model's solver program started, by model stem."""
        counts: dict[str, int] = {}
        lines = self.run_log.read_text().splitlines() if self.run_log.exists() else []
        for line in lines:
            if line.startswith("start "):
                stem = Path(line[6:]).stem
                counts[stem] = counts.get(stem, 0) + 1
        return counts

    def close(self) -> None:
        self.net.close()

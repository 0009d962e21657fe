"""Campaigns on a Dask cluster across machines: a scheduler, two one-thread workers
(each in a mount namespace where the caller's model folders are hidden) and the caller,
each in a network namespace of its own on a bridge with addresses from 198.18.0.0/15,
speaking mutual TLS with certificates made by the README's openssl commands."""
import json
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS
from test_batch import MIXED, TIMEOUT, check_mixed, left_in, write_model

batch = pytest.importorskip("brennic_computer.batch")
pytest.importorskip("distributed")
import netns_cluster as nc  # noqa: E402
from brennic_computer.batch.connect import connect, refusal  # noqa: E402
from brennic_computer.batch.jobs import _checked_output_name  # noqa: E402

CALLER = str(Path(__file__).with_name("netns_caller.py"))
SCHEDULER = f"tls://{nc.address(1)}:8786"
PLAIN = f"tcp://{nc.address(1)}:8788"
# How long a refused caller keeps trying (Dask's own default is 30 s).
CALLER_ENV = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}
# The two settings the README recommends, set the way it says.
SCHEDULER_ENV = {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1",
                 "DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION": "1.0"}
INSTALLATION = {"directory": str(INSTALL), "settings": str(SETTINGS), "data_sources": str(DATA_SOURCES)}


@pytest.mark.parametrize("address, refused", [
    ("tcp://127.0.0.1:8786", False), ("localhost:8786", False), ("tcp://[::1]:8786", False),
    ("tls://198.18.0.1:8786", False), ("tcp://198.18.0.1:8786", True), ("198.18.0.1:8786", True),
    ("ws://198.18.0.1:8786", True), ("tcp://0.0.0.0:8786", True),
    # names are judged by what they resolve to: all of it must be loopback
    ("tcp://here:8786", False), ("tcp://both:8786", True), ("tcp://unknown:8786", True),
])
def test_plain_addresses_off_loopback_are_refused_unless_insecure(address, refused, monkeypatch):
    names = {"here": ["127.0.0.1", "::1"], "both": ["127.0.0.1", "198.18.0.5"]}
    real = socket.getaddrinfo

    def resolve(host, *args, **kwargs):
        if host == "unknown":
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        if host in names:
            return [(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_STREAM, 6, "", (a, 0))
                    for a in names[host]]
        return real(host, *args, **kwargs)
    monkeypatch.setattr(socket, "getaddrinfo", resolve)
    reason = refusal(address)
    assert (reason is not None) == refused, reason
    if refused:
        assert "anyone who can reach the scheduler can run code on the workers" in reason
    assert refusal(address, insecure=True) is None


def test_output_names_are_plain_file_names_only():
    for fine in ("line.pipestress.out", "..x", "a b.out", "é.out"):
        assert _checked_output_name(fine) is None
    for bad in ("../escape", "a/b", "a\\b", "/etc/passwd", "", ".", "..", "a\0b", "C:x", None, b"x"):
        assert _checked_output_name(bad) == f"refused output name {bad!r}"


def test_security_and_its_command_line_options(tmp_path, capsys):
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    with pytest.raises(ValueError, match="three: CA, certificate, key"):
        batch.solve_many([model], "Aster", installation=batch.Installation(**INSTALLATION),
                         cluster="tls://198.18.0.1:8786", security=("ca.pem", "cert.pem"))
    with pytest.raises(ValueError, match="needs security"):
        batch.solve_many([model], "Aster", installation=batch.Installation(**INSTALLATION),
                         cluster="tls://198.18.0.1:8786")
    with pytest.raises(ValueError, match="security applies to a cluster only"):
        batch.solve_many([model], "Aster", installation=batch.Installation(**INSTALLATION), workers=1,
                         security=("ca.pem", "cert.pem", "key.pem"))
    files = [str(tmp_path / name) for name in ("ca.pem", "c.pem", "c.key")]
    for path in files:
        Path(path).write_text("")
    common = ["--installation", str(INSTALL), "--solver", "Aster", "--results", str(tmp_path / "r")]
    for bad, says in ((["--cluster", "tls://198.18.0.1:1", "--tls-ca-file", files[0], "--tls-cert", files[1]],
                       "go together"),
                      (["--workers", "1", "--tls-ca-file", files[0], "--tls-cert", files[1], "--tls-key",
                        files[2]], "apply to --cluster only"),
                      (["--cluster", "tls://198.18.0.1:1", "--tls-ca-file", files[0], "--tls-cert", files[1],
                        "--tls-key", str(tmp_path / "none.key")], "TLS file not found"),
                      (["--cluster", "tls://198.18.0.1:1"], "needs security"),
                      (["--cluster", "tcp://198.18.0.1:1"], "anyone who can reach the scheduler")):
        assert batch.main(common + bad + [model]) == 2, bad
        captured = capsys.readouterr()
        assert len(captured.err.splitlines()) == 1 and says in captured.err, (bad, captured.err)
    assert not (tmp_path / "r").exists()


def test_a_client_passed_in_keeps_its_own_security(tmp_path):
    import distributed
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    with distributed.LocalCluster(n_workers=0, processes=False, dashboard_address=None) as local, \
            distributed.Client(local) as client:
        assert connect(client) == (client, False)
        for given in (client, local):
            with pytest.raises(ValueError, match="keeps its own security"):
                batch.solve_many([model], "Aster", installation=batch.Installation(**INSTALLATION),
                                 cluster=given, security=distributed.Security())


# Two TLS connections served by one thread, as a Dask process serves all of its own:
# one's peer goes with a reset and is read from or written to until it fails, then the
# other, healthy and with nothing to read, is read from.
ONE_PEER_LOST = """
import select, socket, ssl, struct, sys
from brennic_computer.batch.tls import mend_ssl
folder, operation = sys.argv[1:3]
assert mend_ssl() is True
served = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
served.load_cert_chain(f"{folder}/cert.pem", f"{folder}/key.pem")
client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client.load_verify_locations(f"{folder}/cert.pem")
listener = socket.create_server(("127.0.0.1", 0))

def connection():
    near = client.wrap_socket(socket.create_connection(listener.getsockname()), server_hostname="localhost",
                              do_handshake_on_connect=False)
    far = served.wrap_socket(listener.accept()[0], server_side=True, do_handshake_on_connect=False)
    for end in (near, far):
        end.setblocking(False)
    shaking = [near, far]
    while shaking:
        select.select(shaking, [], [], 0.01)
        for end in list(shaking):
            try:
                end.do_handshake()
                shaking.remove(end)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
    for end in (near, far):  # a message each way, which reads the session tickets too
        end.send(b"x")
    for end in (near, far):
        while True:
            select.select([end], [], [], 5)
            try:
                assert end.recv(10) == b"x"
                break
            except ssl.SSLWantReadError:
                pass
    return near, far

healthy, _peer = connection()
lost, gone = connection()
gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
gone.close()
select.select([lost], [], [], 5)
for _ in range(3):
    try:
        lost.recv(10) if operation == "read" else lost.send(b"y" * 100)
    except OSError:
        pass
try:
    healthy.recv(10)
except ssl.SSLWantReadError:
    print("would block")
except OSError as exc:
    print("dropped:", type(exc).__name__, exc)
"""


@pytest.mark.parametrize("operation", ["read", "write"])
def test_a_lost_peer_leaves_the_other_connections_of_its_thread_alone(fresh, tmp_path, operation):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", "key.pem", "-out", "cert.pem"],
                   cwd=tmp_path, check=True, capture_output=True)
    done = fresh(ONE_PEER_LOST.replace("sys.argv[1:3]", repr([str(tmp_path), operation])))
    assert done.returncode == 0 and done.stdout.splitlines() == ["would block"], (done.stdout, done.stderr[-2000:])


class Cluster:
    """The module's network: what the tests ask of it."""

    def __init__(self, root, net, pki, namespaces):
        self.root, self.net, self.pki, self.namespaces = root, net, pki, namespaces
        self.models = root / "models"
        self.run_log = root / "runs.log"
        self.calls = 0

    def runs(self):
        return self.run_log.read_text().splitlines() if self.run_log.exists() else []

    def call(self, namespace="caller", **request):
        """The caller script in a namespace; its answer."""
        self.calls += 1
        request.setdefault("cluster", SCHEDULER)
        request.setdefault("installation", INSTALLATION)
        request_path = self.root / f"request{self.calls}.json"
        answer_path = self.root / f"answer{self.calls}.json"
        request_path.write_text(json.dumps(request))
        done = self.net.run(self.namespaces[namespace], [sys.executable, CALLER, str(request_path),
                                                          str(answer_path)], env=nc.dask_env(CALLER_ENV))
        assert done.returncode == 0, done.stderr[-3000:]
        return json.loads(answer_path.read_text())

    def worker(self, namespace, scheduler, tls, host, name, env=None):
        env = nc.dask_env({"TMPDIR": str(self.root / "worker-temp"),
                           "BRENNIC_STANDIN_RUN_LOG": str(self.run_log), **(env or {})})
        return self.net.start(self.namespaces[namespace], nc.worker_command(scheduler, host, tls), env,
                              hide=self.models, log=self.root / f"{name}.log")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A TLS scheduler, two workers that cannot see the caller's models, a caller."""
    why = nc.missing()
    if why:
        pytest.skip(why)
    root = tmp_path_factory.mktemp("tls-cluster")
    (root / "models").mkdir()
    (root / "models" / "seen").write_text("by the caller only")
    (root / "worker-temp").mkdir()
    pki = nc.make_pki(root / "pki", ["scheduler", "worker1", "worker2", "caller"])
    pki.update({f"other-{k}": v for k, v in nc.make_pki(root / "other-pki", ["caller", "worker"]).items()})
    net = nc.Network()
    try:
        namespaces = {role: net.add(role, host) for role, host in
                      (("scheduler", 1), ("worker1", 11), ("worker2", 12), ("caller", 21))}
        cluster = Cluster(root, net, pki, namespaces)
        net.start(namespaces["scheduler"], nc.scheduler_command(
            1, 8786, pki["scheduler"]), nc.dask_env(SCHEDULER_ENV), log=root / "scheduler.log")
        for name, host in (("worker1", 11), ("worker2", 12)):
            cluster.worker(name, SCHEDULER, pki[name], host, name)
        answer = cluster.call(workers=2, security=list(pki["caller"]), exists=str(root / "models" / "seen"))
        assert len(answer.get("workers", [])) == 2 and answer["exists"] == [False, False], answer
        yield cluster
    finally:
        made = list(net.namespaces)
        net.close()
    assert all(process.poll() is not None for process in net.processes)
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    assert not set(made) & set(left)


def listening(cluster, namespace):
    done = cluster.net.run(cluster.namespaces[namespace], ["ss", "-Hltn"])
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in done.stdout.splitlines())


def test_mixed_campaign_over_tls_across_namespaces(cluster):
    models = []
    for name, module, title, deck, *_ in MIXED:
        path = cluster.models / "mixed" / f"{name}.kyrel"
        models.append(str(path) if module is None else write_model(path, title, module, deck))
    results = cluster.root / "mixed-results"
    answer = cluster.call(models=models, results=str(results), security=list(cluster.pki["caller"]),
                          timeout=TIMEOUT)
    assert "jobs" in answer, answer
    report = batch.BatchReport([batch.JobResult(**job) for job in answer["jobs"]])
    check_mixed(report, models, results, died="worker died: ", reruns_of_others=True)
    assert left_in(cluster.root / "worker-temp") == []
    # Nothing the workers or scheduler serve listens beyond their own address and loopback.
    for namespace, own in (("scheduler", nc.address(1)), ("worker1", nc.address(11)),
                           ("worker2", nc.address(12))):
        assert set(listening(cluster, namespace)) <= {own, "127.0.0.1"}, namespace


def test_command_line_campaign_over_tls(cluster):
    models = [write_model(cluster.models / "cli" / f"c{i}.kyrel", "plain") for i in range(2)]
    def run_cli(ca, cert, key, results):
        return cluster.net.run(cluster.namespaces["caller"], [
            sys.executable, "-m", "brennic_computer.batch", "--installation", str(INSTALL), "--settings",
            str(SETTINGS), "--data-sources", str(DATA_SOURCES), "--solver", "PipeStress", "--cluster", SCHEDULER,
            "--tls-ca-file", ca, "--tls-cert", cert, "--tls-key", key, "--no-progress", "--results", str(results),
            *models], env=nc.dask_env(CALLER_ENV))

    done = run_cli(*cluster.pki["caller"], cluster.root / "cli-results")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[0].startswith("2 models: 2 solved (")
    refused = run_cli(cluster.pki["caller"][0], *cluster.pki["other-caller"][1:], cluster.root / "cli-refused")
    assert refused.returncode == 1 and "Traceback" not in refused.stderr, refused.stderr[-3000:]
    assert refused.stderr.splitlines()[-1].startswith(
        f"python -m brennic_computer.batch: error: cannot connect to the scheduler at {SCHEDULER}: ")


@pytest.mark.parametrize("case", ["no certificate", "certificate of another CA", "tcp:// to the TLS scheduler"])
def test_callers_without_a_valid_certificate_are_refused_and_run_nothing(cluster, case):
    model = write_model(cluster.models / "refused" / f"{case.split()[0]}.kyrel", "plain")
    request = {"models": [model], "results": str(cluster.root / f"refused-{case.split()[0]}")}
    if case == "no certificate":
        request["security"] = {"ca": cluster.pki["caller"][0]}
    elif case == "certificate of another CA":
        # it trusts the cluster's CA, but its own certificate is another CA's
        request["security"] = [cluster.pki["caller"][0], *cluster.pki["other-caller"][1:]]
    else:
        request.update(cluster=SCHEDULER.replace("tls://", "tcp://"), insecure=True)
    before = len(cluster.runs())
    answer = cluster.call(**request)
    assert "jobs" not in answer and re.search(r"Error: .*(connect|Timed out|closed|TLS)", answer["error"]), answer
    assert len(cluster.runs()) == before


def test_a_worker_without_a_valid_certificate_cannot_join(cluster):
    ca = cluster.pki["worker1"][0]
    other_ca, cert, key = cluster.pki["other-worker"]
    # One trusts nothing of the cluster's; one trusts its CA, but another CA signed its certificate.
    rogues = [cluster.worker("worker1", SCHEDULER, tls, 11, f"rogue{i}", CALLER_ENV)
              for i, tls in enumerate([(other_ca, cert, key), (ca, cert, key)])]
    try:
        for rogue in rogues:
            assert rogue.wait(60) != 0
        for i in range(2):
            assert "Nanny failed to start" in (cluster.root / f"rogue{i}.log").read_text()
        answer = cluster.call(workers=2, security=list(cluster.pki["caller"]))
        assert len(answer["workers"]) == 2, answer
    finally:
        for rogue in rogues:
            cluster.net.stop(rogue)


@pytest.fixture
def plain_cluster(cluster):
    """A second scheduler, on plain tcp, with one hidden worker."""
    scheduler = cluster.net.start(cluster.namespaces["scheduler"], nc.scheduler_command(1, 8788, None),
                                  nc.dask_env(SCHEDULER_ENV), log=cluster.root / "plain-scheduler.log")
    worker = cluster.worker("worker2", PLAIN, None, 12, "plain-worker")
    try:
        yield cluster
    finally:
        cluster.net.stop(worker)
        cluster.net.stop(scheduler)


def test_plain_tcp_to_another_namespace_needs_insecure(plain_cluster):
    cluster = plain_cluster
    models = [write_model(cluster.models / "plain" / f"p{i}.kyrel", "plain") for i in range(2)]
    results = cluster.root / "plain-results"
    before = len(cluster.runs())
    refused = cluster.call(cluster=PLAIN, models=models, results=str(results))
    assert refused["error"].startswith(f"ValueError: refused plain tcp:// to {PLAIN}, which is not loopback: "
                                       "anyone who can reach the scheduler can run code on the workers")
    assert not results.exists() and len(cluster.runs()) == before
    answer = cluster.call(cluster=PLAIN, models=models, results=str(results), insecure=True)
    assert [job["status"] for job in answer.get("jobs", [])] == ["solved"] * 2, answer
    assert len(cluster.runs()) == before + 4  # a start and an end line per run


def test_an_output_name_reaching_out_of_its_folder_fails_its_job(cluster):
    models = [write_model(cluster.models / "escape" / f"{name}.kyrel", "plain") for name in ("fine", "escape")]
    results = cluster.root / "escape-results" / "results"
    answer = cluster.call(models=models, results=str(results), security=list(cluster.pki["caller"]),
                          escape=True)
    fine, escaped = answer["jobs"]
    assert (fine["status"], [Path(p).name for p in fine["outputs"]]) == ("solved", ["fine.out"])
    assert (escaped["status"], escaped["error"], escaped["outputs"]) == (
        "failed", "refused output name '../escape'", [])
    assert escaped["worker"] == "double:1"  # it did come back from a worker
    written = sorted(p.relative_to(results.parent).as_posix() for p in results.parent.rglob("*"))
    assert [p for p in written if not p.startswith("results/report.") and not p.startswith(
        "results/campaign.db")] == ["results", "results/0000-fine", "results/0000-fine/fine.out"], written

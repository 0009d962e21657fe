"""The caller of a campaign in a network namespace of its own, run as
`ip netns exec NS python netns_caller.py REQUEST.json ANSWER.json`: solve_many (or a
look at the scheduler's workers) as the request says, and its outcome as JSON."""
import json
import sys
import time


def escaping_worker(job):
    """The worker side of a job that sends an output back under a name reaching out
    of its folder; shipped by value, it runs on a real worker."""
    name = "../escape" if job["payload"]["name"].startswith("escape") else "fine.out"
    return {"status": "solved", "seconds": 0.01, "printed": [], "error": "",
            "worker": "double:1", "outputs": {name: b"from the worker\n"}}


def security_of(request):
    from distributed import Security
    given = request.get("security")
    if given is None or isinstance(given, list) and len(given) == 3:
        return given
    import ssl

    class NoCertificate(Security):
        """TLS that checks the scheduler's certificate but has none to show (Dask's
        own contexts always carry one)."""

        def get_connection_args(self, role):
            context = ssl.create_default_context(cafile=given["ca"])
            context.check_hostname = False
            return dict(super().get_connection_args(role), ssl_context=context)

    return NoCertificate(require_encryption=True)


def main(request_path, answer_path):
    with open(request_path, encoding="utf-8") as f:
        request = json.load(f)
    answer = {}
    try:
        if request.get("workers"):
            from brennic_computer.batch.connect import connect
            client, _ = connect(request["cluster"], security_of(request))
            with client:
                client.wait_for_workers(request["workers"], timeout=60)
                answer["workers"] = sorted(client.scheduler_info()["workers"])
                if request.get("exists"):
                    import os
                    answer["exists"] = sorted(client.run(os.path.exists, request["exists"]).values())
        else:
            from brennic_computer.batch import Installation, cluster, solve_many
            if request.get("escape"):
                cluster._run_job = escaping_worker
            started, cpu = time.perf_counter(), time.process_time()
            report = solve_many(request["models"], "PipeStress", installation=Installation(**request["installation"]),
                                results=request["results"], cluster=request["cluster"],
                                security=security_of(request), insecure=request.get("insecure", False),
                                timeout=request.get("timeout"), progress=False)
            answer["seconds"] = time.perf_counter() - started
            answer["cpu"] = time.process_time() - cpu
            answer["jobs"] = [job.to_dict() for job in report.jobs]
    except Exception as exc:
        answer["error"] = f"{type(exc).__name__}: {exc}"
    with open(answer_path, "w", encoding="utf-8") as f:
        json.dump(answer, f)


if __name__ == "__main__":
    main(*sys.argv[1:3])

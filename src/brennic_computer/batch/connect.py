"""The door to a Dask cluster: which client a campaign uses, and which addresses it
refuses to use without being told.

A client ships pickles that every worker runs as its own user, so a scheduler that
takes plain connections lets anyone who reaches it run programs on the workers.
Mutual TLS (a ``tls://`` address, a CA, a certificate and key per endpoint) closes
that door; plain ``tcp://`` is accepted on loopback, or when the caller says so."""
from __future__ import annotations

import functools
import importlib
import ipaddress
import os
import socket
from typing import Any

from .tls import mend_ssl

# Schemes whose connections are encrypted, or never leave this process.
_CLOSED_SCHEMES = ("tls", "wss", "inproc")


def _is_cluster_object(cluster: Any) -> bool:
    """A Client, or a cluster object (LocalCluster...) made in this process: both
    carry the security they were made with."""
    distributed: Any = importlib.import_module("distributed")
    return isinstance(cluster, (distributed.Client, distributed.deploy.Cluster))


def _loopback(host: str) -> bool:
    """True when every address the host name resolves to is a loopback address; a
    name that does not resolve is not loopback."""
    try:
        found = socket.getaddrinfo(host, None, proto=socket.IPPROTO_TCP)
    except (OSError, UnicodeError):
        return False
    addresses = {str(info[4][0]).split("%", 1)[0] for info in found}
    try:
        return bool(addresses) and all(ipaddress.ip_address(a).is_loopback for a in addresses)
    except ValueError:
        return False


def _scheme(address: str) -> str:
    from distributed.comm.addressing import parse_address
    return str(parse_address(address, strict=False)[0])


def refusal(cluster: Any, insecure: bool = False) -> str | None:
    """Why the campaign must not use `cluster`, or None. Only an address whose
    connections are neither encrypted nor on loopback is refused, unless `insecure`."""
    if _is_cluster_object(cluster):
        return None
    if not isinstance(cluster, str):
        return f"cluster must be a scheduler address, a Client or a cluster object (got {type(cluster).__name__})"
    from distributed.comm.addressing import parse_address, parse_host_port
    try:
        scheme, location = parse_address(cluster, strict=False)
    except (ValueError, TypeError) as exc:
        return f"invalid cluster address {cluster!r}: {exc}"
    if scheme in _CLOSED_SCHEMES or insecure:
        return None
    try:
        host = str(parse_host_port(location)[0])
    except ValueError:
        host = location
    if host and _loopback(host):
        return None
    return (f"refused plain {scheme}:// to {cluster}, which is not loopback: anyone who can reach "
            "the scheduler can run code on the workers; use tls:// with security "
            "(--tls-ca-file, --tls-cert, --tls-key) or say insecure=True (--insecure)")


def security_from(security: Any) -> Any:
    """A `distributed.Security` as it is, or the three file paths (CA, certificate,
    key) as mutual-TLS client security that requires encryption."""
    if security is None:
        return None
    distributed: Any = importlib.import_module("distributed")
    if isinstance(security, distributed.Security):
        return security
    if isinstance(security, (str, bytes, os.PathLike)):
        raise TypeError("security must be a distributed.Security or the three paths (CA, certificate, key)")
    try:
        paths = [os.fspath(p) for p in security]
    except TypeError:
        raise TypeError("security must be a distributed.Security or the three paths "
                        "(CA, certificate, key)") from None
    if len(paths) != 3:
        raise ValueError(f"security paths are three: CA, certificate, key (got {len(paths)})")
    for path in paths:
        if not os.path.isfile(path):
            raise FileNotFoundError(f"TLS file not found: {path}")
    ca, cert, key = paths
    return distributed.Security(tls_ca_file=ca, tls_client_cert=cert, tls_client_key=key,
                                require_encryption=True)


def check(cluster: Any, security: Any = None, insecure: bool = False) -> Any:
    """The refusals that come before a campaign starts; returns the security to use."""
    if _is_cluster_object(cluster):
        if security is not None:
            raise ValueError("a Client or cluster object passed in keeps its own security: "
                             "pass security with an address only")
        return None
    reason = refusal(cluster, insecure)
    if reason:
        raise ValueError(reason)
    security = security_from(security)
    if security is None and _scheme(cluster) == "tls":
        distributed: Any = importlib.import_module("distributed")
        configured = distributed.Security()  # the distributed.comm.tls.* settings
        if not (configured.tls_ca_file and configured.tls_client_cert):
            raise ValueError(f"{cluster} needs security: a distributed.Security or the three "
                             "paths (CA, certificate, key)")
    return security


@functools.cache
def client_class() -> Any:
    """Dask's Client, but one that closes as it loses its scheduler. Dask's own client
    tries to reach it again within its connect timeout, every tenth of a second, and
    its futures are cancelled all the same: a campaign waits for its scheduler itself,
    for as long as it was told, and one loop that makes whole connections is enough."""
    distributed: Any = importlib.import_module("distributed")

    class CampaignClient(distributed.Client):  # type: ignore[misc]
        async def _reconnect(self) -> None:
            await self._close(fast=True)

    return CampaignClient


def connect(cluster: Any, security: Any = None, insecure: bool = False) -> tuple[Any, bool]:
    """The client a campaign uses, and whether the campaign owns it (and closes it).
    A Client passed in is used as it is."""
    distributed: Any = importlib.import_module("distributed")
    security = check(cluster, security, insecure)
    mend_ssl()  # this process's connections to the scheduler, the one it is given among them
    if isinstance(cluster, distributed.Client):
        return cluster, False
    try:
        if security is None:
            return client_class()(cluster), True
        return client_class()(cluster, security=security), True
    except OSError as exc:  # Dask's own errors for a scheduler not there, or refusing us
        raise ConnectionError(f"cannot connect to the scheduler at {cluster}: {type(exc).__name__}: {exc}") from exc

#!/usr/bin/env python3
"""Checks packaging/kubernetes/tovalo.yaml the way a reviewer would, without a
cluster: the objects refer to one another by the right names, the StatefulSet
runs N replicas with --shard auto/N, the probes ask /healthz on the metrics
port, the grace period outlasts the shutdown timeout, and the ConfigMap's
pipeline file passes `tovalo check` with the Secret's values and no others.

    check_manifests.py MANIFEST DOCKERFILE TOVALO

Prints one line per fault and exits 1 when there is one; exits 77 when
python3-yaml is missing.
"""
import os
import re
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    sys.exit(77)


def main():
    manifest, dockerfile, tovalo = sys.argv[1:4]
    faults = []

    def want(cond, text):
        if not cond:
            faults.append(text)

    with open(manifest, encoding="utf-8") as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    by_kind = {}
    for d in docs:
        by_kind.setdefault(d["kind"], []).append(d)
    for kind in ("ConfigMap", "Secret", "Service", "StatefulSet"):
        want(len(by_kind.get(kind, [])) == 1, "want one %s, found %d" % (kind, len(by_kind.get(kind, []))))
    if faults:
        return faults
    config_map, secret = by_kind["ConfigMap"][0], by_kind["Secret"][0]
    service, sts = by_kind["Service"][0], by_kind["StatefulSet"][0]

    spec = sts["spec"]
    pod = spec["template"]["spec"]
    labels = spec["template"]["metadata"]["labels"]
    want(spec["selector"]["matchLabels"].items() <= labels.items(), "the selector must match the pod's labels")
    want(spec["serviceName"] == service["metadata"]["name"], "serviceName must name the Service")
    want(service["spec"].get("clusterIP") == "None", "the Service must be headless")
    want(service["spec"]["selector"].items() <= labels.items(), "the Service must select the pods")

    containers = pod["containers"]
    want(len(containers) == 1, "one container")
    c = containers[0]
    args = c.get("args", [])
    with open(dockerfile, encoding="utf-8") as f:
        docker = f.read()
    entry = re.search(r"ENTRYPOINT \[(.*?)\]", docker, re.S)
    entry_args = [a.strip().strip('"') for a in entry.group(1).replace("\\\n", " ").split(",")] if entry else []
    command = entry_args + args
    want("--shard" in command, "the container needs --shard")
    if "--shard" in command:
        shard = command[command.index("--shard") + 1]
        m = re.fullmatch(r"auto/(\d+)", shard)
        want(m is not None, "--shard must be auto/N, given " + shard)
        if m:
            want(int(m.group(1)) == spec["replicas"], "auto/%s must match replicas %d" % (m.group(1), spec["replicas"]))
    want(command[command.index("--log") + 1] == "-" if "--log" in command else False, "the log must go to standard error (--log -)")
    want("--no-update-check" in command, "--no-update-check")
    metrics = None
    if "--metrics-address" in command:
        metrics = int(command[command.index("--metrics-address") + 1].rsplit(":", 1)[1])
    want(metrics is not None, "the metrics endpoint must be on (--metrics-address)")
    ports = {p["name"]: p["containerPort"] for p in c.get("ports", [])}
    want(ports.get("metrics") == metrics, "the container port 'metrics' must be the endpoint's %s" % metrics)
    for probe in ("livenessProbe", "readinessProbe"):
        get = c.get(probe, {}).get("httpGet", {})
        want(get.get("path") == "/healthz", probe + " must ask /healthz")
        want(get.get("port") in ("metrics", metrics), probe + " must ask the metrics port")
    want(any(p.get("targetPort") in ("metrics", metrics) for p in service["spec"]["ports"]), "the Service must carry the metrics port")

    timeout = 30
    if "--shutdown-timeout" in command:
        timeout = int(command[command.index("--shutdown-timeout") + 1].rstrip("s"))
    want(pod.get("terminationGracePeriodSeconds", 30) > timeout, "terminationGracePeriodSeconds must exceed the shutdown timeout %ds" % timeout)
    uid = re.search(r"--uid (\d+)", docker)
    want(uid is not None and pod["securityContext"].get("runAsUser") == int(uid.group(1)), "runAsUser must be the image's user")

    mounts = {m["mountPath"]: m["name"] for m in c["volumeMounts"]}
    volumes = {v["name"]: v for v in pod["volumes"]}
    config_volume = volumes.get(mounts.get("/etc/tovalo"), {})
    want(config_volume.get("configMap", {}).get("name") == config_map["metadata"]["name"], "/etc/tovalo must be the ConfigMap")
    state = mounts.get("/var/lib/tovalo")
    want(state in [t["metadata"]["name"] for t in spec.get("volumeClaimTemplates", [])], "/var/lib/tovalo must be a claim of each pod")
    secret_refs = [e["secretRef"]["name"] for e in c.get("envFrom", []) if "secretRef" in e]
    want(secret_refs == [secret["metadata"]["name"]], "the environment must come from the Secret")

    # The pipeline file as the pods see it, with the Secret's values only.
    text = config_map["data"]["tovaloConfig.json"]
    used = set(re.findall(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", text))
    given = set(secret.get("stringData", {}))
    want(used == given, "the Secret must hold exactly the ${NAME}s of the file: used %s, given %s" % (sorted(used), sorted(given)))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "tovaloConfig.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        env = {k: v for k, v in os.environ.items() if k not in used}
        env.update(secret.get("stringData", {}))
        checked = subprocess.run([tovalo, "check", "--strict", "--config", path, "--shard", "0/%d" % spec["replicas"]],
                                 env=env, capture_output=True, text=True)
        want(checked.returncode == 0, "tovalo check --strict refuses the ConfigMap's file:\n" + checked.stdout + checked.stderr)
    return faults


if __name__ == "__main__":
    found = main()
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)

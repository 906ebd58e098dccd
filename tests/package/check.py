#!/usr/bin/env python3
"""Checks the Debian package that scripts/package builds.

Usage: tests/package/check.py [path/to/sablenote_<version>_<arch>.deb]
Without a path, runs scripts/package first and checks what it built.

One line per check, then "N passed, N failed"; the exit status is non-zero when a check failed.
Checks: the control fields and the file list; the settings file lists every setting, commented
out; the unit passes `systemd-analyze verify` and its exposure (`systemd-analyze security`) is
2.0 or below; lintian reports no error; the packaged executable, unpacked with `dpkg -x`, serves
the home page and a whole create-and-read cycle against a throwaway redis-server on a free
loopback port. Nothing is installed on the machine but the tools the checks need.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fault"))
import harness  # noqa: E402  (the throwaway redis-server and service runner of the fault tests)

TOOLS = ["dpkg-dev", "lintian", "systemd", "redis-server", "binutils"]
MAX_EXPOSURE = 2.0
# Settings the packaged settings file must list besides those of README's configuration table.
EXTRA_SETTINGS = ["SHUTDOWN_TIMEOUT", "METRICS_PORT"]
SERVICE_TIME_LIMIT = 60  # seconds for the whole run of the packaged executable

results = []


def check(ok, what, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail else ""))
    results.append(ok)
    return ok


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def install_missing(packages):
    missing = [p for p in packages
               if "install ok installed" not in run(["dpkg-query", "-W", "-f=${Status}", p]).stdout]
    if missing:
        print(f"check: installing {' '.join(missing)}", flush=True)
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"]
                       + missing, check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def cmake_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(sablenote\b[^)]*\bVERSION\s+([0-9][0-9.]*)", f.read(), re.M)
    return m.group(1) if m else None


def readme_settings():
    with open(os.path.join(ROOT, "README.md")) as f:
        return re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", f.read(), re.M)


def check_control(deb):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Recommends"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    want = {"Package": "sablenote", "Version": cmake_version(), "Architecture": arch}
    check(all(fields[k] == v for k, v in want.items()),
          "control: package, version (from CMakeLists.txt) and architecture",
          " ".join(fields[k] for k in want))
    depends = fields["Depends"]
    check(all(re.search(rf"\b{lib}", depends) for lib in ("libc6", "libssl3", "libhiredis")),
          "control: Depends from dpkg-shlibdeps names libc6, libssl3, libhiredis", depends)
    check(fields["Recommends"] == "redis-server", "control: Recommends redis-server",
          fields["Recommends"])
    conffiles = run(["sh", "-c", f"dpkg-deb --ctrl-tarfile '{deb}' | tar -xO ./conffiles"]).stdout
    check(conffiles.split() == ["/etc/default/sablenote"],
          "control: /etc/default/sablenote is the one conffile", conffiles.strip())


def check_contents(tree):
    wanted = {"usr/bin/sablenote": 0o755, "lib/systemd/system/sablenote.service": 0o644,
              "etc/default/sablenote": 0o644, "usr/share/doc/sablenote/README.md": 0o644,
              "usr/share/doc/sablenote/copyright": 0o644}
    wrong = [f"{path} {oct(os.stat(os.path.join(tree, path)).st_mode & 0o7777)}"
             if os.path.exists(os.path.join(tree, path)) else f"{path} missing"
             for path, mode in wanted.items()
             if not os.path.exists(os.path.join(tree, path))
             or os.stat(os.path.join(tree, path)).st_mode & 0o7777 != mode]
    check(not wrong, "contents: executable, unit, settings, README and copyright, with their modes",
          "; ".join(wrong))
    sections = run(["readelf", "-S", "-W", os.path.join(tree, "usr/bin/sablenote")]).stdout
    check(".text" in sections and ".symtab" not in sections and ".debug_" not in sections,
          "contents: the executable is stripped")


def check_settings_file(tree):
    with open(os.path.join(tree, "etc/default/sablenote")) as f:
        text = f.read()
    active = [line for line in text.splitlines() if line.strip() and not line.startswith("#")]
    check(not active, "settings file: every line is commented out", "; ".join(active))
    settings = list(dict.fromkeys(readme_settings() + EXTRA_SETTINGS))
    missing = [s for s in settings if not re.search(rf"^#{s}=", text, re.M)]
    check(len(settings) >= 9 and not missing,
          f"settings file: lists all {len(settings)} settings", " ".join(missing))


def check_unit(tree):
    unit = os.path.join(tree, "lib/systemd/system/sablenote.service")
    # verify wants ExecStart's executable to exist, and it is not installed on this machine: a
    # copy of the unit whose ExecStart points into the unpacked tree is verified instead.
    # (--root= would need a whole systemd tree under the root.) Any diagnostic fails the check:
    # verify exits 0 on an unknown or misspelt setting, which it only reports and ignores.
    with tempfile.TemporaryDirectory() as d:
        with open(unit) as f:
            text = f.read()
        copy = os.path.join(d, "sablenote.service")
        with open(copy, "w") as f:
            f.write(re.sub(r"^ExecStart=/usr/bin/sablenote",
                           f"ExecStart={tree}/usr/bin/sablenote", text, flags=re.M))
        out = run(["systemd-analyze", "verify", "--man=no", copy])
        diagnostics = (out.stdout + out.stderr).strip()
        check(out.returncode == 0 and not diagnostics, "unit: systemd-analyze verify is clean",
              diagnostics.replace("\n", "; "))

    out = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit])
    m = re.search(r"Overall exposure level for sablenote\.service: ([0-9.]+)", out.stdout)
    exposure = float(m.group(1)) if m else None
    check(exposure is not None and exposure <= MAX_EXPOSURE,
          f"unit: exposure {exposure} (at most {MAX_EXPOSURE})",
          "" if m else (out.stdout + out.stderr).strip()[-300:])


def check_lintian(deb):
    out = run(["lintian", "--no-tag-display-limit", deb])
    tags = [line for line in out.stdout.splitlines() if re.match(r"^[EWIPXO]: ", line)]
    errors = [t for t in tags if t.startswith("E: ")]
    warnings = [t for t in tags if t.startswith("W: ")]
    check(out.returncode == 0 and not errors, "lintian: no error",
          f"{len(errors)} error(s), {len(warnings)} warning(s)")
    for tag in errors + warnings:
        print(f"     {tag}")


def check_service(tree):
    exe = os.path.join(tree, "usr/bin/sablenote")
    try:
        with harness.Harness("packaged executable", SERVICE_TIME_LIMIT) as h:
            redis = h.redis()
            service = h.service(exe, redis.port)
            status, page, _ = service.request("GET", "/")
            check(status == 200 and b"quillmark-sablenote" in page,
                  "service: the packaged executable serves the home page", f"status {status}")

            status, uid, _, body = service.create("hello", "1h")
            check(uid is not None, "service: POST /create answers a uid",
                  f"status {status}, {body[:80]!r}")
            if uid is None:
                return
            status, page, _ = service.request("GET", f"/m/{uid}")
            check(status == 200 and harness.message_text(page) == b"hello",
                  "service: the first GET /m/<uid> shows the text", f"status {status}")
            status, page, _ = service.request("GET", f"/m/{uid}")
            check(harness.NOT_FOUND_TEXT in page and harness.message_text(page) is None,
                  "service: the second GET /m/<uid> finds no message", f"status {status}")
    except SystemExit:  # the harness stopped every process and reported why
        check(False, "service: the run of the packaged executable ended early")


def main():
    install_missing(TOOLS)
    if len(sys.argv) > 1:
        deb = os.path.abspath(sys.argv[1])
    else:
        out = subprocess.run([os.path.join(ROOT, "scripts", "package")], stdout=subprocess.PIPE,
                             text=True)
        if out.returncode != 0:
            check(False, "scripts/package builds the package")
            print("0 passed, 1 failed")
            return 1
        deb = out.stdout.strip().splitlines()[-1]
    print(f"check: {deb}", flush=True)

    tree = tempfile.mkdtemp(prefix="sablenote-deb-")
    try:
        unpacked = run(["dpkg", "-x", deb, tree])
        if check(unpacked.returncode == 0, "dpkg -x unpacks the package", unpacked.stderr.strip()):
            check_control(deb)
            check_contents(tree)
            check_settings_file(tree)
            check_unit(tree)
            check_lintian(deb)
            check_service(tree)
    finally:
        shutil.rmtree(tree, ignore_errors=True)

    passed = sum(results)
    failed = len(results) - passed
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A throwaway Kerberos realm with its own KDC on 127.0.0.1, for the tests.

    kdc.py start DIR   make the realm in DIR (anew), start the KDC, get the
                       user's ticket; DIR/env then names the settings
    kdc.py stop DIR    stop the KDC and remove DIR

Nothing outside DIR is read or written: krb5.conf names only this KDC and
looks nothing up in DNS. The KDC stops by itself after LIFETIME seconds even
when nobody calls stop.
"""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

# cmake/kuvkdc.cmake sets these for the fixture and the tests alike.
REALM = os.environ.get("KUV_KDC_REALM", "KUV.TEST")
USER = os.environ.get("KUV_KDC_USER", f"user@{REALM}")
SERVICE = os.environ.get("KUV_KDC_SERVICE", f"host/localhost@{REALM}")
LIFETIME = 7200
TOOLS = ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def tool(name):
    path = shutil.which(name, path=os.pathsep.join(TOOLS + [os.environ.get("PATH", "")]))
    if path is None:
        sys.exit(f"kdc: {name} not found (tools/install-deps.sh installs krb5-kdc, krb5-admin-server, krb5-user)")
    return path


def settings(d):
    """What the tests get: all of it inside DIR."""
    return {
        "KRB5_CONFIG": f"{d}/krb5.conf",
        "KRB5_KDC_PROFILE": f"{d}/kdc.conf",
        "KRB5CCNAME": f"FILE:{d}/ccache",
        "KRB5_KTNAME": f"FILE:{d}/host.keytab",
        "KRB5_CLIENT_KTNAME": f"FILE:{d}/user.keytab",
        "KRB5RCACHETYPE": "none",
    }


def free_port():
    """A port free for UDP and TCP a moment ago; the KDC may still lose it to
    someone else, which start notices and then tries another."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                try:
                    t.bind(("127.0.0.1", port))
                except OSError:
                    continue  # taken for TCP: another one
        return port
    sys.exit("kdc: no port free for both UDP and TCP on 127.0.0.1")


def write_conf(d, port):
    with open(f"{d}/krb5.conf", "w") as f:
        f.write(f"""[libdefaults]
 default_realm = {REALM}
 dns_lookup_kdc = false
 dns_lookup_realm = false
 dns_canonicalize_hostname = false
 rdns = false
 default_ccache_name = FILE:{d}/ccache
 default_keytab_name = FILE:{d}/host.keytab
 default_client_keytab_name = FILE:{d}/user.keytab

[realms]
 {REALM} = {{
  kdc = 127.0.0.1:{port}
  admin_server = 127.0.0.1:{port}
 }}

[domain_realm]
 localhost = {REALM}
 .localhost = {REALM}
""")
    with open(f"{d}/kdc.conf", "w") as f:
        f.write(f"""[kdcdefaults]
 kdc_listen = 127.0.0.1:{port}
 kdc_tcp_listen = 127.0.0.1:{port}

[realms]
 {REALM} = {{
  database_name = {d}/principal
  key_stash_file = {d}/stash
  acl_file = {d}/kadm5.acl
  kdc_listen = 127.0.0.1:{port}
  kdc_tcp_listen = 127.0.0.1:{port}
  max_life = 10h
  max_renewable_life = 1d
 }}

[logging]
 kdc = FILE:{d}/kdc.log
 admin_server = FILE:{d}/kadmin.log
 default = FILE:{d}/krb5.log
""")


def run(env, *args):
    r = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        sys.exit(f"kdc: {' '.join(args)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def ours(pid, d):
    """True when pid is a process started for this realm (its command line names DIR)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return d.encode() in f.read()
    except OSError:
        return False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def stop_kdc(d):
    for name in ("watch.pid", "krb5kdc.pid"):
        pid = read_pid(f"{d}/{name}")
        if pid is None or not ours(pid, d):
            continue
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        for _ in range(100):
            if not ours(pid, d):
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def start_kdc(d, env):
    """Starts the KDC on a free port and waits until it hands out the user's ticket."""
    kdc, kinit = tool("krb5kdc"), tool("kinit")
    for attempt in range(5):
        port = free_port()
        write_conf(d, port)
        for f in ("krb5kdc.pid", "watch.pid"):
            if os.path.exists(f"{d}/{f}"):
                os.unlink(f"{d}/{f}")
        with open(f"{d}/kdc.out", "ab") as out:
            # timeout stops the KDC after LIFETIME, and passes a stop on to it.
            p = subprocess.Popen([tool("timeout"), str(LIFETIME), kdc, "-n", "-r", REALM, "-P", f"{d}/krb5kdc.pid"],
                                 env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                 start_new_session=True, close_fds=True)
        with open(f"{d}/watch.pid", "w") as f:
            f.write(f"{p.pid}\n")
        deadline = time.monotonic() + 20
        why = "the KDC ended"
        while time.monotonic() < deadline and p.poll() is None:
            try:
                r = subprocess.run([kinit, "-k", "-t", f"{d}/user.keytab", USER], env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
            except subprocess.TimeoutExpired:
                why = "kinit hung"
                continue
            if r.returncode == 0:
                return port
            why = r.stderr.strip()
            time.sleep(0.1)
        # Lost the port, or never answered: try again elsewhere.
        stop_kdc(d)
        p.wait()
        print(f"kdc: no answer on port {port} (attempt {attempt + 1}): {why}")
    with open(f"{d}/kdc.log", errors="replace") as f:
        log = f.read()[-4000:]
    sys.exit(f"kdc: the KDC never answered\n{log}")


def start(d):
    d = os.path.abspath(d)
    if os.path.exists(d):
        stop_kdc(d)
        shutil.rmtree(d)
    os.makedirs(d, mode=0o700)
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KRB5"):
            del env[k]
    env.update(settings(d))
    write_conf(d, 0)  # the port comes with the start; the tools below need none
    open(f"{d}/kadm5.acl", "w").close()
    # Random master password and random keys: nothing here is a secret worth
    # keeping, and nothing is built in.
    run(env, tool("kdb5_util"), "-r", REALM, "create", "-s", "-P", secrets.token_hex(24))
    kadmin = tool("kadmin.local")
    for q in (f"addprinc -randkey {USER}",
              f"addprinc -randkey {SERVICE}",
              f"ktadd -k {d}/user.keytab {USER}",
              f"ktadd -k {d}/host.keytab {SERVICE}"):
        run(env, kadmin, "-r", REALM, "-q", q)
    port = start_kdc(d, env)
    with open(f"{d}/env", "w") as f:
        f.write("# . this file to use the test realm by hand\n")
        for k, v in settings(d).items():
            f.write(f"export {k}={v}\n")
        f.write(f"export KUV_KDC_DIR={d}\nexport KUV_KDC_REALM={REALM}\nexport KUV_KDC_USER={USER}\n")
        f.write(f"export KUV_KDC_SERVICE={SERVICE}\nexport KUV_KDC_PORT={port}\n")
    print(f"kdc: realm {REALM} on 127.0.0.1:{port}, settings in {d}/env")
    print(run(env, tool("klist")), end="")


def stop(d):
    d = os.path.abspath(d)
    if not os.path.isdir(d):
        return
    stop_kdc(d)
    shutil.rmtree(d, ignore_errors=True)
    print(f"kdc: stopped, {d} removed")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])

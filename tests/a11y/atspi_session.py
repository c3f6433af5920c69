"""A private desktop with the accessibility bus, and the real app in it.

Xvfb, openbox, a private session bus with an unlocked gnome-keyring, the AT-SPI bus and its
registry, then the app as an operator starts it. Every process is started here and stopped by
its PID. A missing peer is an error, never a skip: the walk proves nothing without them.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# libatspi gives each call to the app 800 ms by default. A press that closes a dialog and
# reloads a list can take the app longer than that under AddressSanitizer with a dozen other
# tests on the machine, and the call then fails ("Did not receive a reply") while the app is
# only slow. The walk's own waits bound every step, so each call may take up to 10 s here.
CALL_TIMEOUT_MS = 10000


def init_client():
    Atspi.init()
    Atspi.set_timeout(CALL_TIMEOUT_MS, 15000)


class SessionError(Exception):
    pass


def _need(path):
    found = shutil.which(path) if not os.path.isabs(path) else (path if os.path.exists(path) else None)
    if not found:
        raise SessionError(f"missing peer: {path} (scripts/install-deps.sh --test installs it)")
    return found


def wait_for(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise SessionError(f"timed out after {timeout} s waiting for {what}")


def read_display_number(fd, timeout=20):
    """The display (":N") that Xvfb -displayfd tells on `fd`, or None when it told none.

    Xvfb writes the number and its line end in two writes and dies if the second finds the
    pipe closed: read up to the line end, never just the first chunk. Closes `fd`.
    """
    number = b""
    deadline = time.monotonic() + timeout
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(fd)
    return ":" + number.decode().strip() if number.strip() else None


class Desktop:
    def __init__(self, size="1024x768x24"):
        self.size = size
        self.procs = []  # (name, Popen), stopped in reverse order
        self.extra_pids = []
        self.tmp = tempfile.mkdtemp(prefix="sshclock-a11y.")
        self.env = None
        self.a11y_address = None

    # -- start-up ---------------------------------------------------------------------------
    def start(self):
        for tool in ("Xvfb", "openbox", "dbus-daemon", "dbus-send", "xprop",
                     "gnome-keyring-daemon", "xdotool", "/usr/libexec/at-spi-bus-launcher",
                     "/usr/libexec/at-spi2-registryd"):
            _need(tool)
        home = os.path.join(self.tmp, "home")
        run = os.path.join(self.tmp, "run")
        for d in (home, run, os.path.join(home, ".local/share"), os.path.join(home, ".config")):
            os.makedirs(d, exist_ok=True)
        os.chmod(run, 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "AT_SPI", "QT_", "DISPLAY", "WAYLAND", "XDG_"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=run, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), LANG="C.UTF-8", NO_AT_BRIDGE="0")

        # The X server tells its display number on a pipe.
        rfd, wfd = os.pipe()
        self._spawn("Xvfb", ["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp",
                             "-screen", "0", self.size], env, pass_fds=(wfd,))
        os.close(wfd)
        display = read_display_number(rfd)
        if not display:
            raise SessionError("Xvfb did not report a display")
        env["DISPLAY"] = display

        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], env=env, capture_output=True, text=True,
                             check=True, timeout=20).stdout.split()
        env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        self.extra_pids.append(int(bus[1]))
        self.env = env

        self._spawn("openbox", ["openbox", "--sm-disable"], env)

        # The Secret Service, unlocked, so saving the settings works as on a desktop.
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets",
                                  "--daemonize"], input="sshclock-a11y", env=env,
                                 capture_output=True, text=True, timeout=20)
        for line in keyring.stdout.splitlines():
            if line.startswith("GNOME_KEYRING_PID="):
                self.extra_pids.append(int(line.split("=", 1)[1]))
        wait_for(lambda: self._has_owner("org.freedesktop.secrets"), 10, "the Secret Service")

        self._spawn("at-spi-bus-launcher",
                    ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env)
        wait_for(lambda: self._has_owner("org.a11y.Bus"), 10, "org.a11y.Bus")
        self.a11y_address = wait_for(self._root_bus_address, 10, "the AT_SPI_BUS root property")
        # Its own dbus-daemon is a grandchild: its PID comes from the bus itself.
        out = subprocess.run(["dbus-send", "--bus=" + self.a11y_address, "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID",
                              "string:org.freedesktop.DBus"], env=env, capture_output=True,
                             text=True, timeout=10).stdout
        for word in out.split():
            if word.isdigit():
                self.extra_pids.append(int(word))
        reg_env = dict(env, AT_SPI_BUS_ADDRESS=self.a11y_address)
        self._spawn("at-spi2-registryd", ["/usr/libexec/at-spi2-registryd"], reg_env)

        os.environ["AT_SPI_BUS_ADDRESS"] = self.a11y_address
        os.environ["DISPLAY"] = env["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
        init_client()
        return self

    def _has_owner(self, name):
        out = subprocess.run(["dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                             env=self.env, capture_output=True, text=True, timeout=10).stdout
        return "boolean true" in out

    def _root_bus_address(self):
        out = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=self.env,
                             capture_output=True, text=True, timeout=10).stdout
        if "=" not in out:
            return None
        return out.split("=", 1)[1].strip().strip('"') or None

    def _spawn(self, name, argv, env, **kw):
        log = open(os.path.join(self.tmp, name + ".log"), "wb")
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, **kw)
        self.procs.append((name, proc))
        return proc

    # -- the app ----------------------------------------------------------------------------
    def start_app(self, argv, cwd, extra_env=None):
        env = dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                   QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software", LANG="en_US.UTF-8")
        # With the address in its environment Qt 6.4 connects before its bridge listens and
        # never registers: it finds the bus through the session bus instead.
        env.pop("AT_SPI_BUS_ADDRESS", None)
        env.update(extra_env or {})
        log = open(os.path.join(self.tmp, "app.log"), "wb")
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.procs.append(("app", proc))
        self.app_proc = proc
        return proc

    def app_log(self):
        try:
            with open(os.path.join(self.tmp, "app.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def find_app(self, pid, timeout=20):
        def look():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app is not None and app.get_process_id() == pid and app.get_child_count() > 0:
                        return app
                except gi.repository.GLib.Error:
                    continue
            return None
        return wait_for(look, timeout, f"the app (pid {pid}) on the accessibility bus", step=0.2)

    # -- shut-down --------------------------------------------------------------------------
    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=5)
        for pid in reversed(self.extra_pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if os.environ.get("SSHCLOCK_A11Y_KEEP"):
            print("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

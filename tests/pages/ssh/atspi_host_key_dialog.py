#!/usr/bin/python3
"""The "主机密钥已改变" dialog as a screen reader meets it: over AT-SPI, under a private Xvfb.

Starts Xvfb, a private session bus, the accessibility bus and its registry, then
host_key_dialog_app (argv[1]), whose first two test connections meet a changed host key. Over
AT-SPI: the dialog is found by its title with both fingerprints and the warning readable and
both buttons named; "取消" is pressed through its action and the dialog goes; "测试连接" is
pressed, the dialog comes back, "删除旧密钥并重新连接" is pressed and the test passes. Every
process started here is stopped by its PID.
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "a11y"))
from atspi_session import init_client, read_display_number  # noqa: E402

APP = sys.argv[1]
started = []


def start(args, env=None, **kw):
    p = subprocess.Popen(args, env=env, **kw)
    started.append(p)
    return p


def stop_all(extra_pids):
    for pid in extra_pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for p in reversed(started):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def fail(message):
    raise SystemExit("FAIL: " + message)


def wait_for(check, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


# What the app says of its state on standard output; its log lines (the settings store's
# "配置文件不存在", say) go there too and are passed over.
STATE_LINES = ("dialog open", "dialog closed", "connected")


def read_line(pipe, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([pipe], [], [], 0.1)
        if ready:
            line = pipe.readline().decode().strip()
            if line in STATE_LINES:
                return line
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def find(root, role, name=None, contains=None):
    for n in walk(root):
        try:
            if n.get_role() != role or not showing(n):
                continue
            text = n.get_name() or ""
            if (name is None or text == name) and (contains is None or contains in text):
                return n
        except GLib.Error:
            continue
    return None


def press(node):
    action = node.get_action_iface()
    names = [action.get_action_name(i) for i in range(action.get_n_actions())]
    if "Press" not in names and "press" not in names:
        fail("no press action on %r: %r" % (node.get_name(), names))
    action.do_action(names.index("Press") if "Press" in names else names.index("press"))


def main():
    extra = []
    try:
        r, w = os.pipe()
        xvfb = start(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
                      "1024x768x24"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        display = read_display_number(r)
        if not display:
            fail("Xvfb did not tell its display number")
        env = dict(os.environ, DISPLAY=display)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                    stdout=subprocess.PIPE)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
              stderr=subprocess.DEVNULL)

        def a11y_address():
            # Only once the launcher owns the name: asking earlier would have the session bus
            # start a second launcher of its own.
            owned = subprocess.run(["dbus-send", "--session", "--dest=org.freedesktop.DBus",
                                    "--print-reply", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                   env=env, capture_output=True, text=True)
            if "boolean true" not in owned.stdout:
                return None
            out = subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                                  "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env,
                                 capture_output=True, text=True)
            if out.returncode != 0:
                return None
            return out.stdout.split('"')[1] if '"' in out.stdout else None

        address = wait_for(a11y_address, "the accessibility bus")
        # The a11y bus's own daemon, to stop it by PID at the end.
        conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               GLib.Variant("(s)", ("org.freedesktop.DBus",)), None,
                               Gio.DBusCallFlags.NONE, 5000, None)
        extra.append(reply.unpack()[0])
        # Its words go to a file, shown if it never comes up (it once did not within 20 s on
        # a loaded machine, and the run said no more than that).
        registry_log = tempfile.TemporaryFile()
        registry = start(["/usr/libexec/at-spi2-registryd"],
                         env=dict(env, AT_SPI_BUS_ADDRESS=address), stdout=registry_log,
                         stderr=subprocess.STDOUT)

        def registry_up():
            if registry.poll() is not None:
                return "exited"
            reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   GLib.Variant("(s)", ("org.a11y.atspi.Registry",)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
            return "up" if reply.unpack()[0] else None

        deadline = time.monotonic() + 60
        state = None
        while state is None and time.monotonic() < deadline:
            state = registry_up()
            if state is None:
                time.sleep(0.1)
        if state != "up":
            registry_log.seek(0)
            fail("the accessibility registry is not on the bus after %.0f s (%s); it said: %r"
                 % (60 - max(0.0, deadline - time.monotonic()),
                    "it exited with %s" % registry.returncode if state == "exited"
                    else "still running", registry_log.read().decode(errors="replace")))

        app_env = dict(env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                       QT_QPA_PLATFORM="xcb")
        # Unbuffered: select() must see every line the app writes.
        app = start([APP], env=app_env, stdout=subprocess.PIPE, bufsize=0)

        os.environ.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"],
                          AT_SPI_BUS_ADDRESS=address)
        init_client()

        def app_root():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                child = desktop.get_child_at_index(i)
                try:
                    if child is not None and child.get_process_id() == app.pid:
                        return child
                except GLib.Error:
                    pass
            return None

        root = wait_for(app_root, "the app on the accessibility bus", 45)
        if read_line(app.stdout) != "dialog open":
            fail("the app did not open the dialog")
        dialog = wait_for(lambda: find(root, Atspi.Role.DIALOG, "主机密钥已改变"),
                          "the dialog named 主机密钥已改变")
        for fingerprint in ("SHA256:OLDoldOLDold", "SHA256:NEWnewNEWnew"):
            if not find(dialog, Atspi.Role.LABEL, contains=fingerprint):
                fail("no label with " + fingerprint)
        if not find(dialog, Atspi.Role.LABEL, contains="拦截"):
            fail("the warning is not readable")
        cancel = find(dialog, Atspi.Role.PUSH_BUTTON, "取消")
        remove = find(dialog, Atspi.Role.PUSH_BUTTON, "删除旧密钥并重新连接")
        if not cancel or not remove:
            fail("the dialog's buttons are not both named")
        # The explanation under the buttons is readable too.
        if not find(root, Atspi.Role.LABEL, contains="主机密钥与上次记录的不同"):
            fail("the explanation line is not readable")

        press(cancel)
        if read_line(app.stdout) != "dialog closed":
            fail("取消 did not close the dialog")
        wait_for(lambda: not find(root, Atspi.Role.DIALOG, "主机密钥已改变"), "the dialog to go")

        test = wait_for(lambda: find(root, Atspi.Role.PUSH_BUTTON, "测试连接"), "测试连接")
        press(test)
        if read_line(app.stdout) != "dialog open":
            fail("测试连接 did not bring the dialog back")
        dialog = wait_for(lambda: find(root, Atspi.Role.DIALOG, "主机密钥已改变"), "the dialog")
        press(wait_for(lambda: find(dialog, Atspi.Role.PUSH_BUTTON, "删除旧密钥并重新连接"),
                       "删除旧密钥并重新连接"))
        if read_line(app.stdout) != "dialog closed":
            fail("删除旧密钥并重新连接 did not close the dialog")
        line = read_line(app.stdout)
        if line != "connected":
            fail("the test did not run again and pass (%r)" % line)
        print("PASS: dialog named, texts readable, both buttons pressed over AT-SPI")
    finally:
        stop_all(extra)


if __name__ == "__main__":
    main()

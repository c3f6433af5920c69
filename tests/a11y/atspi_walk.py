#!/usr/bin/python3
"""Walks the screens of the real app over AT-SPI, as a screen reader and its user would.

The app runs under Xvfb with the accessibility bus (atspi_session.Desktop). Every control is
found by its role and name, every button pressed through its accessible action, every field
typed into; the password's accessible text is never the clear text; buttons say they are
disabled while a test or a sync runs (against a loopback server that accepts and stays silent
until the walk lets it go), the failed sync's explanation in the server clock card, still
readable after the notice has gone; after a successful test against the private test sshd (the
interop tests' fixture) the connected banner is in view in the 500 x 500 window without
scrolling. With two saved servers the home screen's rows are check boxes named by their
servers; the saved-server list adds, picks and deletes (through the confirmation naming the
server); 操作记录 reads its empty state, then the walk's failed sync. Missing peers fail the
test: nothing here skips.

    atspi_walk.py PATH/TO/sshclock
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_session import Atspi, Desktop, SessionError, wait_for  # noqa: E402

SECRET = "hunter2-secret"
# Every password typed during the walk: none may reach the bus.
SECRETS = [SECRET]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


# -- the tree ---------------------------------------------------------------------------------
def children(node):
    """The node's children; one that went away during the walk has none."""
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield child


def descendants(node):
    for child in children(node):
        yield child
        yield from descendants(child)


def has(node, state):
    return node.get_state_set().contains(state)


def showing(node):
    return has(node, Atspi.StateType.SHOWING)


def is_element(node, role, name, need_showing=True):
    """Whether the node has this role and name (and is showing); an element that went away
    during the walk (a closing dialog's) is not there."""
    try:
        return (node.get_role_name() == role and node.get_name() == name
                and (showing(node) or not need_showing))
    except Exception:
        return False


def find(root, role, name, timeout=10, need_showing=True):
    """The (showing) element with this role and name; waits for it to appear."""
    def look():
        return next((n for n in descendants(root) if is_element(n, role, name, need_showing)),
                    None)
    try:
        return wait_for(look, timeout, f"{role} {name!r}", step=0.1)
    except SessionError:
        return None


def gone(root, role, name, timeout=10):
    try:
        wait_for(lambda: not any(is_element(n, role, name) for n in descendants(root)),
                 timeout, f"{role} {name!r} to go", step=0.1)
        return True
    except SessionError:
        return False


def text_of(node):
    text = node.get_text_iface()
    return text.get_text(0, text.get_character_count()) if text else None


def press(node):
    action = node.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) == "Press":
            return action.do_action(i)
    raise AssertionError(f"{node.get_name()!r} has no Press action")


def type_into(node, text):
    node.grab_focus()
    wait_for(lambda: has(node, Atspi.StateType.FOCUSED), 5, f"focus on {node.get_name()!r}")
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True,
                   timeout=10)
    Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)


def enabled(node):
    return has(node, Atspi.StateType.ENABLED) and has(node, Atspi.StateType.SENSITIVE)


def alerts(root):
    return [n.get_name() for n in descendants(root) if n.get_role_name() == "alert" and n.get_name()]


def wait_alert(root, prefix, timeout=20):
    try:
        return wait_for(lambda: next((a for a in alerts(root) if a.startswith(prefix)), None),
                        timeout, f"a notice starting {prefix!r}", step=0.1)
    except SessionError:
        return None


def secret_nowhere(root, where):
    leaks = []
    for node in descendants(root):
        try:
            texts = [node.get_name() or "", node.get_description() or "", text_of(node) or ""]
        except Exception:
            continue
        if any(secret in t for t in texts for secret in SECRETS):
            leaks.append(f"{node.get_role_name()} {node.get_name()!r}")
    check(not leaks, f"{where}: the password's clear text is on the bus nowhere {leaks}")


def find_where(root, what, test, timeout=10):
    """The first showing element for which test(node) holds; waits for it to appear."""
    def look():
        for node in descendants(root):
            try:
                if showing(node) and test(node):
                    return node
            except Exception:  # an element that went away during the walk
                continue
        return None
    try:
        return wait_for(look, timeout, what, step=0.1)
    except SessionError:
        return None


def control(root, role, name, parent_role=None):
    node = find(root, role, name)
    check(node is not None, f"{role} {name!r} is there")
    if node is not None and parent_role:
        check(node.get_parent().get_role_name() == parent_role,
              f"{role} {name!r} is inside the {parent_role}")
    return node


# -- a server that accepts and says nothing until let go -----------------------------------
class SilentServer:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def wait_connection(self, timeout=10):
        return wait_for(lambda: self.held, timeout, "the app's connection", step=0.05)

    def release(self):
        while self.held:
            self.held.pop().close()

    def close(self):
        self.stopped = True
        self.release()
        self.sock.close()


# -- the private test sshd of the interop tests --------------------------------------------
class Sshd:
    FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop", "peers",
                           "sshd_fixture.py")

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", self.FIXTURE, "--exit-on-stdin-eof"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise SessionError("the test sshd did not start (scripts/setup-test-peers.sh makes "
                               "its user)")
        self.info = json.loads(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait(timeout=10)


def inside(inner, outer):
    return (inner.x >= outer.x and inner.y >= outer.y and inner.width > 0 and inner.height > 0
            and inner.x + inner.width <= outer.x + outer.width
            and inner.y + inner.height <= outer.y + outer.height)


def check_explanation_kept(app, alert):
    """The notice's second line explains the failure; the same line is readable in the server
    clock card, and stays there after the notice has gone."""
    lines = (alert or "").split("\n")
    check(len(lines) >= 2 and lines[1] != "", f"the failed sync's notice explains it: {alert!r}")
    if len(lines) < 2 or not lines[1]:
        return
    explanation = "\n".join(lines[1:])
    line = find(app, "label", explanation)
    check(line is not None, f"the explanation {explanation!r} is readable on the home screen")
    card = next((n for n in descendants(app)
                 if n.get_name() == "服务器时间" and n.get_role_name() != "label"
                 and showing(n)), None)
    check(card is not None, "the server clock card is readable as one group")
    if line is not None and card is not None:
        check(inside(line.get_extents(Atspi.CoordType.SCREEN),
                     card.get_extents(Atspi.CoordType.SCREEN)),
              "the explanation is inside the server clock card")
    try:
        wait_for(lambda: not alerts(app), 20, "the notice to go", step=0.2)
    except SessionError:
        check(False, "the notice goes")
    check(find(app, "label", explanation) is not None,
          "the explanation is still readable after the notice has gone")


# -- the walk ---------------------------------------------------------------------------------
def walk_home(app, first):
    page = control(app, "page tab", "时间同步工具")
    control(app, "label", "时间同步工具", parent_role="tool bar")
    control(app, "push button", "设置", parent_role="tool bar")
    control(app, "label", "当前时间")
    control(app, "label", "选择同步时间")
    control(app, "push button", "选择时间")
    sync = control(app, "push button", "同步时间到服务器")
    control(app, "push button", "同步为本机当前时间")
    control(app, "push button", "读取服务器时间")
    box = control(app, "check box", "同时写入硬件时钟")
    if first and box is not None:
        # The box toggles through its accessible action, and back.
        for want in (not has(box, Atspi.StateType.CHECKED), has(box, Atspi.StateType.CHECKED)):
            press(box)
            deadline = time.monotonic() + 5
            while has(box, Atspi.StateType.CHECKED) != want and time.monotonic() < deadline:
                time.sleep(0.05)
            check(has(box, Atspi.StateType.CHECKED) == want,
                  f"同时写入硬件时钟 is {'checked' if want else 'unchecked'} after a press")
    if first:
        walk_pickers(app)
    return page, sync


def month_title(dialog):
    for node in descendants(dialog):
        name = node.get_name() or ""
        if node.get_role_name() == "label" and name.endswith("月") and "年" in name:
            return name
    return None


def open_date_picker(app):
    # One pick runs at a time, and a pick ends when its last dialog has finished closing (its
    # exit transition), a little after the dialog stops showing: a press that lands in between
    # is ignored by the panel, as a person's would be. So press again once if no picker came.
    button = find(app, "push button", "选择时间")
    press(button)
    if find(app, "dialog", "选择日期", timeout=3) is None:
        press(button)
    return control(app, "dialog", "选择日期")


def walk_pickers(app):
    """Date picker, then time picker, three times: every one of their buttons is pressed. Their
    确定/取消 are Qt's own words in the fixed zh_CN locale."""
    # 1: month navigation, then 取消 closes without the time picker.
    dialog = open_date_picker(app)
    if dialog is None:
        return
    before = month_title(dialog)
    previous = control(dialog, "push button", "上个月")
    following = control(dialog, "push button", "下个月")
    if previous is not None and following is not None:
        press(previous)
        try:
            moved = wait_for(lambda: month_title(dialog) != before and month_title(dialog), 5,
                             "the month to change")
        except SessionError:
            moved = None
        check(moved is not None, f"上个月 pressed: the month title goes from {before!r} to {moved!r}")
        press(following)
        try:
            wait_for(lambda: month_title(dialog) == before, 5, "the month to come back")
            check(True, f"下个月 pressed: back to {before!r}")
        except SessionError:
            check(False, f"下个月 pressed: the month title reads {month_title(dialog)!r}")
    cancel = control(dialog, "push button", "取消")
    if cancel is not None:
        press(cancel)
    check(gone(app, "dialog", "选择日期"), "the date picker closes on 取消")
    check(find(app, "dialog", "选择时间", timeout=1) is None, "取消 opens no time picker")

    # 2 and 3: 确定 on the date, then 取消 and 确定 on the time.
    for last in ("取消", "确定"):
        dialog = open_date_picker(app)
        ok = dialog is not None and control(dialog, "push button", "确定")
        if not ok:
            return
        press(ok)
        dialog = control(app, "dialog", "选择时间")
        if dialog is None:
            return
        for name in ("小时", "分钟"):
            check(any(n.get_name() == name for n in descendants(dialog)),
                  f"the time picker's {name} wheel is named")
        button = control(dialog, "push button", last)
        if button is not None:
            press(button)
        check(gone(app, "dialog", "选择时间"), f"the time picker closes on {last}")


def walk_settings(app, server):
    control(app, "page tab", "SSH 连接配置")
    control(app, "label", "SSH 连接配置", parent_role="tool bar")
    control(app, "push button", "返回", parent_role="tool bar")
    fields = {"服务器地址": "127.0.0.1", "端口": str(server.port), "用户名": "tester"}
    hints = {"服务器地址": "例如: 192.168.1.100", "端口": "例如: 22", "用户名": "例如: root"}
    for name, value in fields.items():
        field = control(app, "text", name)
        if field is None:
            continue
        check(has(field, Atspi.StateType.EDITABLE), f"field {name!r} is editable")
        check(field.get_description() == hints[name], f"field {name!r} describes its hint")
        # Qt 6.4's own object offers no editable-text interface: typed as its user types,
        # focused through the bus, the old text selected and replaced from the keyboard.
        type_into(field, value)
        try:
            wait_for(lambda: text_of(field) == value, 5, f"{name} to read {value}")
            check(True, f"field {name!r} typed into: reads {value!r}")
        except SessionError:
            check(False, f"field {name!r} typed into: reads {text_of(field)!r}, not {value!r}")
    texts = {name: text_of(find(app, "text", name)) for name in fields}
    if texts != fields:
        # Only loopback: never let a test press reach the example address.
        raise SessionError(f"the fields read {texts}, not {fields}: no test press")

    password = control(app, "password text", "密码")
    if password is not None:
        check(password.get_description() == "输入SSH密码", "the password field describes its hint")
        type_into(password, SECRET)
        try:
            wait_for(lambda: len(text_of(password) or "") == len(SECRET), 5, "the typed password")
        except SessionError:
            pass
        shown = text_of(password) or ""
        check(len(shown) == len(SECRET) and SECRET not in shown and len(set(shown)) == 1,
              f"the password field reads masked characters ({len(shown)} of them), not the text")
        check(password.get_name() == "密码", "the password field keeps its name after typing")
    secret_nowhere(app, "settings screen")

    save = control(app, "push button", "保存配置")
    test = control(app, "push button", "测试连接")
    if save is None or test is None:
        return
    press(save)
    check(wait_alert(app, "配置已保存") is not None, "保存配置 pressed: the saved notice is read out")

    press(test)
    server.wait_connection()
    busy = find(app, "push button", "连接中...")
    check(busy is not None and not enabled(busy), "while the test runs, its button says disabled")
    check(not enabled(save), "while the test runs, 保存配置 says disabled")
    server.release()
    check(wait_alert(app, "连接失败: ") is not None, "the failed test is read out as a notice")
    test = find(app, "push button", "测试连接")
    check(test is not None and enabled(test) and enabled(save), "the buttons are enabled again")
    secret_nowhere(app, "after the test")


def walk_server_list(app, server):
    """The saved servers: the one just saved is listed by USER@HOST:PORT and marked as the one
    being edited; 添加服务器 empties the form, a second save lists both, picking the first fills
    the form with it, and the second is deleted through the confirmation that names it."""
    first = f"tester@127.0.0.1:{server.port}"
    second = "second@127.0.0.1:2"
    entry = control(app, "push button", first)
    if entry is None:
        return
    check(entry.get_description() == "正在编辑", "the saved server is the one being edited")
    press(control(app, "push button", "添加服务器"))
    host = find(app, "text", "服务器地址")
    try:
        wait_for(lambda: text_of(host) == "", 5, "the empty form")
        check(True, "添加服务器 empties the form")
    except SessionError:
        check(False, f"添加服务器 empties the form: the host reads {text_of(host)!r}")
        return
    for name, value in (("服务器地址", "127.0.0.1"), ("端口", "2"), ("用户名", "second")):
        field = find(app, "text", name)
        type_into(field, value)
        wait_for(lambda: text_of(field) == value, 5, f"{name} to read {value}")
    password = find(app, "password text", "密码")
    type_into(password, SECRET)
    wait_for(lambda: len(text_of(password) or "") == len(SECRET), 5, "the typed password")
    press(find(app, "push button", "保存配置"))
    check(wait_alert(app, "配置已保存") is not None, "the second server is saved")
    check(find(app, "push button", second) is not None, "the list names the second server")
    walk_rows(app, server, [first, second])
    press(find(app, "push button", first))
    try:
        wait_for(lambda: text_of(find(app, "text", "用户名")) == "tester", 5, "the first server")
        check(True, "picking the first server fills the form with it")
    except SessionError:
        check(False, "picking the first server fills the form with it")
    press(find(app, "push button", second))
    wait_for(lambda: text_of(find(app, "text", "用户名")) == "second", 5, "the second server")
    press(control(app, "push button", "删除服务器"))
    dialog = find(app, "dialog", "删除服务器")
    check(dialog is not None, "删除服务器 asks first, in a dialog named 删除服务器")
    if dialog is None:
        return
    question = find(dialog, "label", f"删除服务器 {second}？它保存的密码也会删除。")
    check(question is not None, "the question names the server")
    press(find(dialog, "push button", "删除"))
    check(wait_alert(app, f"已删除服务器: {second}") is not None, "the delete is read out")
    check(gone(app, "push button", second), "the deleted server is no longer listed")
    check(find(app, "push button", first) is not None, "the first server stays")
    try:
        wait_for(lambda: text_of(find(app, "text", "用户名")) == "tester", 5, "the first server")
        check(True, "the form is back on the first server")
    except SessionError:
        check(False, "the form is back on the first server")
    secret_nowhere(app, "server list")


def walk_rows(app, server, labels):
    """With two saved servers the home screen has a row per server: a check box named by
    USER@HOST:PORT, checked, that a press unchecks and a second press checks again."""
    press(find(app, "push button", "返回"))
    control(app, "page tab", "时间同步工具")
    for label in labels:
        box = find_where(app, f"the check box of {label}",
                         lambda n: n.get_role_name() == "check box" and label in (n.get_name() or ""))
        check(box is not None, f"the home screen's row of {label} is a check box named by it")
        if box is None:
            continue
        check(has(box, Atspi.StateType.CHECKED), f"the row of {label} starts checked")
        for want in (False, True):
            press(box)
            try:
                wait_for(lambda: has(box, Atspi.StateType.CHECKED) == want, 5,
                         f"the row of {label} to be {'checked' if want else 'unchecked'}")
                check(True, f"a press {'checks' if want else 'unchecks'} the row of {label}")
            except SessionError:
                check(False, f"a press {'checks' if want else 'unchecks'} the row of {label}")
    secret_nowhere(app, "the home screen's rows")
    press(find(app, "push button", "设置"))
    control(app, "page tab", "SSH 连接配置")
    # The rows read every server's clock as they open: the silent server holds that read
    # until it is let go, which ends it (the screen that started it is gone).
    try:
        server.wait_connection()
    except SessionError:
        pass
    server.release()


def walk_history(app, entry_of=None):
    """操作记录, from the home screen's tool bar: the screen is named, and reads the record,
    before any set its empty state, after the walk's failed sync that sync's entry (its server
    and action, then the failure); 返回 goes home."""
    press(control(app, "push button", "操作记录", parent_role="tool bar"))
    control(app, "page tab", "操作记录")
    control(app, "label", "操作记录", parent_role="tool bar")
    if entry_of is None:
        control(app, "label", "尚无操作记录")
    else:
        ending = f" · {entry_of} · 同步时间到服务器"
        title = find_where(app, "the sync's entry",
                           lambda n: n.get_role_name() == "label"
                           and (n.get_name() or "").endswith(ending))
        check(title is not None, f"the record lists the sync, its title ending {ending!r}")
        # "设置为 TIME · 失败: WHY" (and the offset before first when one was read).
        detail = find_where(app, "the sync's failure",
                            lambda n: n.get_role_name() == "label"
                            and "设置为 " in (n.get_name() or "")
                            and "失败: " in (n.get_name() or ""))
        check(detail is not None, "the entry says the time asked, that the sync failed, and why")
        check(find(app, "label", "尚无操作记录", timeout=1) is None,
              "the empty state is not shown beside an entry")
    secret_nowhere(app, "操作记录")
    press(control(app, "push button", "返回", parent_role="tool bar"))
    control(app, "page tab", "时间同步工具")


def connect_for_real(app, frame, sshd):
    """A successful test against the test sshd, not saved: the connected banner is in view in
    the 500 x 500 window without scrolling."""
    info = sshd.info
    SECRETS.append(info["password"])
    for name, value in (("端口", str(info["port"])), ("用户名", info["user"])):
        field = find(app, "text", name)
        type_into(field, value)
        try:
            wait_for(lambda: text_of(field) == value, 5, f"{name} to read {value}")
        except SessionError:
            check(False, f"field {name!r} reads {text_of(field)!r}, not {value!r}")
            return
    password = find(app, "password text", "密码")
    type_into(password, info["password"])
    wait_for(lambda: len(text_of(password) or "") == len(info["password"]), 5, "the password")
    press(find(app, "push button", "测试连接"))
    check(wait_alert(app, "连接成功", timeout=30) is not None, "the test against sshd succeeds")
    banner = find(app, "label", "SSH连接已建立，可以进行时间同步操作", need_showing=False)
    check(banner is not None, "the connected banner is in the tree")
    if banner is None:
        return
    window = frame.get_extents(Atspi.CoordType.SCREEN)
    check(window.width == 500 and window.height == 500,
          f"the window is at its default 500 x 500 ({window.width} x {window.height})")
    try:
        wait_for(lambda: showing(banner)
                 and inside(banner.get_extents(Atspi.CoordType.SCREEN), window), 5,
                 "the banner showing, inside the window")
        check(True, "the connected banner is in view without scrolling")
    except SessionError:
        r = banner.get_extents(Atspi.CoordType.SCREEN)
        check(False, f"the connected banner is in view: showing {showing(banner)}, at y "
                     f"{r.y}..{r.y + r.height}, the window at y {window.y}..{window.y + window.height}")
    secret_nowhere(app, "after the successful test")


DESKTOP_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                            "io.github.sshclock.SshClock.desktop")


def check_window_class(desktop, pid):
    """The window's class is the desktop file's StartupWMClass, and it carries the icon."""
    with open(DESKTOP_FILE, encoding="utf-8") as f:
        wanted = next(line.split("=", 1)[1].strip() for line in f
                      if line.startswith("StartupWMClass="))
    windows = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=desktop.env,
                             capture_output=True, text=True, timeout=10).stdout.split()
    classes, icons = [], False
    for w in windows:
        out = subprocess.run(["xprop", "-id", w, "WM_CLASS", "_NET_WM_ICON"], env=desktop.env,
                             capture_output=True, errors="replace", text=True, timeout=10).stdout
        for line in out.splitlines():
            if line.startswith("WM_CLASS(STRING) = "):
                classes.append([c.strip().strip('"') for c in line.split("=", 1)[1].split(",")])
            if line.startswith("_NET_WM_ICON(CARDINAL) = "):
                icons = True
    check(any(len(c) == 2 and c[1] == wanted for c in classes),
          f"the window's WM_CLASS {classes} has the desktop file's StartupWMClass {wanted!r}")
    check(icons, "the window carries the application icon (_NET_WM_ICON)")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    desktop = Desktop()
    server = SilentServer()
    sshd = None
    try:
        sshd = Sshd()
        desktop.start()
        cwd = os.path.join(desktop.tmp, "work")
        os.makedirs(cwd)
        proc = desktop.start_app([binary], cwd)
        app = desktop.find_app(proc.pid)
        frame = find(app, "frame", "服务器时间同步")
        check(frame is not None, "the window is named 服务器时间同步")

        check_window_class(desktop, proc.pid)

        walk_home(app, first=True)
        walk_history(app)
        press(find(app, "push button", "设置"))
        walk_settings(app, server)
        walk_server_list(app, server)
        connect_for_real(app, frame, sshd)
        press(find(app, "push button", "返回"))

        _, sync = walk_home(app, first=False)
        if sync is not None:
            press(sync)
            server.wait_connection()
            busy = find(app, "push button", "同步中...")
            check(busy is not None and not enabled(busy),
                  "while the sync runs, its button says disabled")
            now = find(app, "push button", "同步为本机当前时间")
            check(now is not None and not enabled(now),
                  "while the sync runs, 同步为本机当前时间 says disabled")
            server.release()
            alert = wait_alert(app, "同步失败: ")
            check(alert is not None, "the failed sync is read out")
            check_explanation_kept(app, alert)
            sync = find(app, "push button", "同步时间到服务器")
            check(sync is not None and enabled(sync), "the sync button is enabled again")
        secret_nowhere(app, "home screen")
        walk_history(app, entry_of=f"tester@127.0.0.1:{server.port}")

        check(proc.poll() is None, "the app is still running")
        log = desktop.app_log()
        qml_errors = [line for line in log.splitlines() if "qrc:" in line or "QML" in line]
        check(not qml_errors, f"no QML errors in the app's log {qml_errors}")
        check(not any(secret in log for secret in SECRETS), "no password is in the app's log")
    except SessionError as e:
        check(False, str(e))
    finally:
        server.close()
        if sshd is not None:
            sshd.stop()
        if failures:
            print("--- app log ---\n" + desktop.app_log(), file=sys.stderr)
        desktop.stop()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("the walk passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

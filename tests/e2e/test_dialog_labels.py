#!/usr/bin/env python3
"""The shell's message dialogs in a Spanish session, under Xvfb: alert(), confirm() and the
dialog family's messages show the toolkit's own Spanish labels on their standard buttons, with
the toolkit's mnemonics, while labels a page gives are shown as given. The buttons are read on
the accessibility bus as a screen reader does and pressed with xdotool.

The Spanish locale is made for this run alone (localedef into the run's folder, LOCPATH):
nothing on the machine changes.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (SKIPPED, NotRunHere, ProcessGroup, TestServer, accessibility_bus_launcher,  # noqa: E402
                         add_bus_service, check, fresh_work, run_script, start_display, wait_until)
from test_page_behaviours import HERE, PROGRAMS, Page, Shell, serve_orders  # noqa: E402
from voice_shell import find_python_with_gi  # noqa: E402

LOCALE = "es_ES.UTF-8"


def spanish_locale(work):
    """LOCPATH and the locale variables of a Spanish session whose locale lives in work."""
    if shutil.which("localedef") is None or not os.path.isdir("/usr/share/i18n/locales"):
        raise NotRunHere("no localedef or locale sources here (the locales package) to make a Spanish locale")
    if not os.path.exists("/usr/share/locale/es/LC_MESSAGES/gtk30.mo"):
        raise NotRunHere("the toolkit has no Spanish translation installed here")
    folder = os.path.join(work, "locale")
    os.makedirs(folder)
    made = subprocess.run(["localedef", "-i", "es_ES", "-f", "UTF-8", os.path.join(folder, LOCALE)],
                          capture_output=True, text=True, timeout=120)
    if not os.path.isdir(os.path.join(folder, LOCALE)):
        raise NotRunHere(f"localedef could not make {LOCALE}: {made.stderr[-500:]}")
    return {"LOCPATH": folder, "LANGUAGE": "", "LC_ALL": LOCALE, "LANG": LOCALE}


def answered(shell, main, seq, keys, buttons, text):
    """The dialog of order seq reads text and buttons; keys answer it; returns the page's answer."""
    dialog = shell.wait_dialog(f"order {seq}")
    shell.dialog_says(text, buttons)
    shell.press(dialog, *keys)
    answer = main.wait(None, seq=seq)
    wait_until(lambda: not shell.dialogs(), 20, what=f"the dialog of order {seq} gone")
    return answer


def check_spanish_dialogs(shell, main):
    seq = main.order("alert", text="Hecho.")
    check(answered(shell, main, seq, ("Return",), ["Aceptar"], "Hecho.")["kind"] == "alert-returned", "alert")
    # Alt with the mnemonic's letter presses that button, as in the toolkit's own dialogs.
    seq = main.order("confirm", text="¿Seguimos?")
    answer = answered(shell, main, seq, ("alt+c",), ["Aceptar", "Cancelar"], "¿Seguimos?")
    check(answer == dict(answer, kind="confirm", value=False), f"confirm answered with Alt+C gave {answer}")

    def message(buttons, keys, shown, value):
        seq = main.order("invoke", cmd="plugin:dialog|message",
                         args={"message": "¿Y ahora?", "title": "Dornix", "buttons": buttons})
        answer = answered(shell, main, seq, keys, shown, "¿Y ahora?")
        check(answer == dict(answer, kind="invoked", ok=True, value=value), f"message {buttons} gave {answer}")

    message("YesNo", ("alt+n",), ["Sí", "No"], "No")
    message("YesNoCancel", ("alt+s",), ["Sí", "No", "Cancelar"], "Yes")
    message("OkCancel", ("Escape",), ["Aceptar", "Cancelar"], "Cancel")
    # A page's labels stay exactly as given: no translation, no mnemonic read into them.
    message({"ok": "_Vale", "cancel": "Mejor no"}, ("Tab", "Return"), ["_Vale", "Mejor no"], "Mejor no")
    message({"ok": "Cancel"}, ("Return",), ["Cancel"], "Cancel")


def checks(args, results):
    python = find_python_with_gi()
    if python is None or subprocess.run([python, "-c", "import gi; gi.require_version('Atspi', '2.0')"],
                                        capture_output=True, timeout=20).returncode != 0:
        raise NotRunHere("no Python with the accessibility typelib (Atspi 2.0) to read the dialogs")
    launcher = accessibility_bus_launcher()
    if launcher is None:
        raise NotRunHere("no accessibility bus launcher to read the dialogs")
    fresh_work(args.work)
    language = spanish_locale(args.work)
    # The one service the run's bus may start: the accessibility bus, for reading the dialogs.
    services = os.path.join(args.work, "bus-services")
    os.makedirs(services)
    add_bus_service(services, "org.a11y.Bus", [launcher])
    with ProcessGroup() as group:
        env = start_display(group, open(os.path.join(args.work, "xvfb.log"), "wb"), service_dir=services)
        reports = TestServer()
        orders = {}
        serve_orders(reports, orders)
        shell = Shell(args, env, group, os.path.join(args.work, "shell"), reports,
                      os.path.join(HERE, "page_behaviours_page.html"), python, language)
        try:
            main = Page(reports, orders, "main", shell.alive)
            wait_until(lambda: shell.alive() or main.all("ready"), 90, what="the test page in main")
            shell.main_window()
            results.run("spanish dialogs", check_spanish_dialogs, shell, main)
        finally:
            shell.stop()
            reports.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "xdotool", "xprop", "dbus-daemon", "import"), programs=PROGRAMS,
                        missing=SKIPPED))

#!/usr/bin/python3
"""A stand-in for the desktop's system prompter (the program that shows gnome-keyring's password
dialogs), answering as a user would from a script: it owns org.gnome.keyring.SystemPrompter on the
session bus and speaks gcr's prompter protocol, with the password sent through gcr's secret
exchange. Each prompt takes the next answer: "password:TEXT" types TEXT and presses Unlock,
"dismiss" presses Cancel, "ignore" leaves the dialog up unanswered. Every step is appended to the
log file as one JSON line ("owned", "begin", "perform" with the prompt's texts, "stop")."""
import argparse
import json

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
import gi

gi.require_version("Gcr", "3")
from gi.repository import GLib, Gcr  # noqa: E402

PROMPTER = "org.gnome.keyring.internal.Prompter"
CALLBACK = "org.gnome.keyring.internal.Prompter.Callback"


class Prompter(dbus.service.Object):
    def __init__(self, bus, answers, log):
        super().__init__(bus, "/org/gnome/keyring/Prompter")
        self.bus = bus
        self.answers = list(answers)
        self.log = log
        self.exchanges = {}

    def note(self, **fields):
        self.log.write(json.dumps(fields) + "\n")
        self.log.flush()

    def ready(self, caller, path, reply, exchange):
        self.bus.get_object(caller, path, introspect=False).PromptReady(
            reply, dbus.Dictionary({}, signature="sv"), exchange, dbus_interface=CALLBACK,
            reply_handler=lambda *_: None,
            error_handler=lambda e: self.note(event="error", text=str(e)))
        return False

    @dbus.service.method(PROMPTER, in_signature="o", out_signature="", sender_keyword="caller")
    def BeginPrompting(self, path, caller=None):  # noqa: N802 (the protocol's name)
        self.note(event="begin")
        exchange = Gcr.SecretExchange.new(None)
        self.exchanges[(caller, path)] = exchange
        GLib.idle_add(self.ready, caller, path, "", exchange.begin())

    @dbus.service.method(PROMPTER, in_signature="osa{sv}s", out_signature="",
                         sender_keyword="caller")
    def PerformPrompt(self, path, kind, properties, exchange_text, caller=None):  # noqa: N802
        exchange = self.exchanges[(caller, path)]
        exchange.receive(exchange_text)
        self.note(event="perform", type=str(kind),
                  texts={str(k): str(v) for k, v in properties.items()})
        answer = self.answers.pop(0) if self.answers else "dismiss"
        if answer == "ignore":
            return
        if answer.startswith("password:") and kind == "password":
            password = answer[len("password:"):]
            GLib.idle_add(self.ready, caller, path, "yes", exchange.send(password, -1))
        else:
            GLib.idle_add(self.ready, caller, path, "no", exchange.send(None, 0))

    @dbus.service.method(PROMPTER, in_signature="o", out_signature="", sender_keyword="caller")
    def StopPrompting(self, path, caller=None):  # noqa: N802
        self.note(event="stop")
        self.exchanges.pop((caller, path), None)
        self.bus.get_object(caller, path, introspect=False).PromptDone(
            dbus_interface=CALLBACK, reply_handler=lambda *_: None, error_handler=lambda _: None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("answers", nargs="*")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    with open(args.log, "a", encoding="utf-8") as log:
        prompter = Prompter(bus, args.answers, log)
        _name = dbus.service.BusName("org.gnome.keyring.SystemPrompter", bus, do_not_queue=True)
        prompter.note(event="owned")
        GLib.MainLoop().run()


if __name__ == "__main__":
    main()

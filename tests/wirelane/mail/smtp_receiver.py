#!/usr/bin/env python3
"""A real SMTP receiver for the mail tests: aiosmtpd on 127.0.0.1, every message saved as it arrived.

Usage: smtp_receiver.py PORT FOLDER [--starttls CERT KEY | --smtps CERT KEY] [--auth USER:PASS]

Each accepted message N is written as FOLDER/N.eml (the data bytes as received, dot-unstuffed,
CR LF line ends) and FOLDER/N.env (the MAIL FROM address, then one RCPT TO address per line).
Recipients whose local part starts with "reject" get 550; "busy" gets 451. Prints READY when
it listens and runs until it is stopped.
"""
import argparse
import asyncio
import os
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0].lower()
        if local.startswith("reject"):
            return "550 5.1.1 no such user"
        if local.startswith("busy"):
            return "451 4.3.0 try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            number = self.count
        base = os.path.join(self.folder, str(number))
        with open(base + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        with open(base + ".envtmp", "w") as out:
            out.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                out.write(rcpt + "\n")
        os.rename(base + ".envtmp", base + ".env")
        os.rename(base + ".tmp", base + ".eml")
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("folder")
    parser.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--smtps", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth")
    args = parser.parse_args()

    options = {}
    if args.starttls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.starttls[0], args.starttls[1])
        options["tls_context"] = context
        options["require_starttls"] = True
    if args.smtps:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.smtps[0], args.smtps[1])
        options["ssl_context"] = context
    if args.auth:
        user, password = args.auth.split(":", 1)

        def check(server, session, envelope, mechanism, auth_data):
            if isinstance(auth_data, LoginPassword):
                ok = auth_data.login.decode() == user and auth_data.password.decode() == password
                # Not handled: aiosmtpd then sends its own 535 reply.
                return AuthResult(success=ok, handled=ok)
            return AuthResult(success=False, handled=False)

        options["authenticator"] = check
        options["auth_required"] = True
        options["auth_require_tls"] = True
    controller = Controller(Saver(args.folder), hostname="127.0.0.1", port=args.port,
                            ready_timeout=30, **options)
    controller.start()
    print("READY", flush=True)
    try:
        threading.Event().wait()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()

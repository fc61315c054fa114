#!/usr/bin/python3
"""SMTP server for tests (aiosmtpd), started by smtp.sh.

Listeners, all on 127.0.0.1 and free ports chosen at start:

  tls_port                    TLS from the first byte; AUTH CRAM-MD5 LOGIN PLAIN
  starttls_port               STARTTLS; AUTH CRAM-MD5 LOGIN PLAIN (after STARTTLS)
  starttls_login_plain_port   STARTTLS; AUTH LOGIN PLAIN
  starttls_login_port         STARTTLS; AUTH LOGIN
  plain_port                  no TLS at all; AUTH CRAM-MD5 LOGIN PLAIN in the clear

Accounts: the login `user` with `password`, and any sub-address of it
(local+tag@domain) with the same password. A sender whose tag starts with
"drop-" has the connection closed without reply at its first MAIL FROM (the
address is remembered); with a tag starting with "dropall-" at every one.
A sender whose tag starts with "stall-" gets the go-ahead for DATA, and then
the server stops reading: the message is never taken and never answered.

Each accepted message is stored in the mail dir as <id>.eml (the DATA bytes as
received) and then <id>.json: mail_from, rcpt_tos, listener, tls (true when the
session was encrypted), auth_mechanism, login and ehlo.

When every listener is bound, KEY=VALUE lines go to the env file (written
whole, via a temporary file). The server stops on SIGTERM or SIGINT, or by
itself after --lifetime seconds.
"""

import argparse
import asyncio
import base64
import hmac
import json
import os
import secrets
import signal
import socket
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism

ALL_MECHANISMS = ("CRAM-MD5", "LOGIN", "PLAIN")

# name, TLS mode ("implicit", "starttls" or "none"), AUTH mechanisms offered
LISTENERS = (
    ("tls", "implicit", ALL_MECHANISMS),
    ("starttls", "starttls", ALL_MECHANISMS),
    ("starttls_login_plain", "starttls", ("LOGIN", "PLAIN")),
    ("starttls_login", "starttls", ("LOGIN",)),
    ("plain", "none", ALL_MECHANISMS),
)


class StallingSMTP(SMTP):
    """Stops reading after the go-ahead for DATA for a "stall-" sender."""

    async def smtp_DATA(self, arg):
        sender = self.envelope.mail_from or ""
        if "+stall-" in sender.partition("@")[0]:
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            self.transport.pause_reading()
            await asyncio.sleep(24 * 3600)  # holds the session until the server stops
            return
        await super().smtp_DATA(arg)


class Handler:
    def __init__(self, listener, mail_dir, user, password, state):
        self.listener = listener
        self.mail_dir = mail_dir
        self.user = user.encode()
        self.password = password.encode()
        self.state = state  # shared between listeners: addresses already dropped

    def account_ok(self, login):
        if login == self.user:
            return True
        local, _, domain = self.user.partition(b"@")
        tagged_local, _, tagged_domain = login.partition(b"@")
        return tagged_domain == domain and tagged_local.startswith(local + b"+")

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        assert isinstance(auth_data, LoginPassword)
        ok = self.account_ok(auth_data.login) and hmac.compare_digest(
            auth_data.password, self.password)
        return AuthResult(success=ok, handled=False,
                          auth_data={"mechanism": mechanism,
                                     "login": auth_data.login.decode(errors="replace")})

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        if len(args) != 1:
            await server.push("501 5.5.4 CRAM-MD5 takes no initial response")
            return AuthResult(success=False, handled=True)
        challenge = "<%s.%d@localhost>" % (secrets.token_hex(8), time.time_ns())
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes):
            return AuthResult(success=False, handled=True)
        login, _, digest = response.rpartition(b" ")
        want = hmac.new(self.password, challenge.encode(), "md5").hexdigest().encode()
        ok = self.account_ok(login) and hmac.compare_digest(digest, want)
        return AuthResult(success=ok, handled=False,
                          auth_data={"mechanism": "CRAM-MD5",
                                     "login": login.decode(errors="replace")})

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        tag = address.partition("@")[0].partition("+")[2]
        if tag.startswith("dropall-") or (tag.startswith("drop-")
                                          and address not in self.state["dropped"]):
            self.state["dropped"].add(address)
            server.transport.close()
            return "421 4.4.2 closing"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        info = session.auth_data if isinstance(session.auth_data, dict) else {}
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "listener": self.listener,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth_mechanism": info.get("mechanism", ""),
            "login": info.get("login", ""),
            "ehlo": session.host_name or "",
        }
        name = "%d-%s" % (time.time_ns(), secrets.token_hex(4))
        write_file(os.path.join(self.mail_dir, name + ".eml"), envelope.original_content)
        write_file(os.path.join(self.mail_dir, name + ".json"),
                   json.dumps(record).encode())
        return "250 Message accepted for delivery"


def write_file(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


async def serve(args):
    loop = asyncio.get_running_loop()
    password = open(args.password_file).read().strip()
    ctx = tls_context(args.cert, args.key)
    state = {"dropped": set()}
    env = {
        "host": "localhost",
        "user": args.user,
        "password": password,
        "ca_file": args.ca,
        "mail_dir": args.mail_dir,
        "pid": str(os.getpid()),
    }
    servers = []
    for name, mode, mechanisms in LISTENERS:
        handler = Handler(name, args.mail_dir, args.user, password, state)
        excluded = [m for m in ALL_MECHANISMS if m not in mechanisms]

        def factory(handler=handler, mode=mode, excluded=excluded):
            return StallingSMTP(handler,
                                hostname="localhost",
                                tls_context=ctx if mode == "starttls" else None,
                                # On the implicit listener the connection is TLS already.
                                auth_require_tls=(mode == "starttls"),
                                auth_exclude_mechanism=excluded,
                                authenticator=handler.authenticator,
                                data_size_limit=64 * 1024 * 1024,
                                loop=loop)

        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        server = await loop.create_server(factory, sock=sock,
                                          ssl=ctx if mode == "implicit" else None)
        servers.append(server)
        env[name + "_port"] = str(sock.getsockname()[1])

    write_file(args.env, "".join("%s=%s\n" % kv for kv in env.items()).encode())

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    for server in servers:
        server.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--env", required=True)
    p.add_argument("--mail-dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--lifetime", type=float, default=3600)
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    main()

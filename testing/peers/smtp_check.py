#!/usr/bin/python3
"""Reads a mail message with Python's email package and prints what it holds
as one JSON object, so that tests in other languages can check a message
through a MIME parser independent of the code that wrote it.

  smtp_check.py file <message file>
  smtp_check.py find <mail dir> <recipient>

"find" looks in a mail dir of smtp.py for the one message whose envelope has
<recipient> and adds that envelope record as "envelope" and the path of the
message as received as "message_file". Exit status 1 with a text on standard
error when there is no such message or more than one.

Printed members: headers (raw header values by name, first occurrence),
subject (decoded), from_name, from_addr, to (addresses), date_ok (the Date
header parses), content_type, parts (every leaf part: content_type, charset,
transfer_encoding, disposition, filename, name (the Content-Type parameter),
hex (the decoded bytes in hex)), defects (texts of parser defects).
"""

import email
import email.policy
import email.utils
import glob
import json
import os
import sys


def describe(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    compat = email.message_from_bytes(raw)  # headers as they stand
    defects = [str(d) for d in msg.defects]
    headers = {}
    for name, value in compat.items():
        headers.setdefault(name, value)
    out = {
        "headers": headers,
        "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
        "from_name": None,
        "from_addr": None,
        "to": [],
        "date_ok": False,
        "content_type": msg.get_content_type(),
        "parts": [],
        "defects": defects,
    }
    if msg["From"] is not None and msg["From"].addresses:
        out["from_name"] = msg["From"].addresses[0].display_name
        out["from_addr"] = msg["From"].addresses[0].addr_spec
    if msg["To"] is not None:
        out["to"] = [a.addr_spec for a in msg["To"].addresses]
    try:
        out["date_ok"] = email.utils.parsedate_to_datetime(headers.get("Date", "")) is not None
    except (TypeError, ValueError):
        pass
    for part in msg.walk():
        if part.is_multipart():
            defects.extend(str(d) for d in part.defects)
            continue
        defects.extend(str(d) for d in part.defects)
        payload = part.get_payload(decode=True) or b""
        out["parts"].append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "name": part.get_param("name"),
            "hex": payload.hex(),
        })
    return out


def main(argv):
    if len(argv) == 3 and argv[1] == "file":
        with open(argv[2], "rb") as f:
            print(json.dumps(describe(f.read())))
        return 0
    if len(argv) == 4 and argv[1] == "find":
        if not os.path.isdir(argv[2]):
            print("no mail dir %r" % argv[2], file=sys.stderr)
            return 1
        found = []
        for path in sorted(glob.glob(os.path.join(argv[2], "*.json"))):
            with open(path) as f:
                record = json.load(f)
            if argv[3] in record["rcpt_tos"]:
                found.append((path, record))
        if len(found) != 1:
            print("%d messages for %s" % (len(found), argv[3]), file=sys.stderr)
            return 1
        path, record = found[0]
        eml = path[:-len(".json")] + ".eml"
        with open(eml, "rb") as f:
            out = describe(f.read())
        out["envelope"] = record
        out["message_file"] = eml
        print(json.dumps(out))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

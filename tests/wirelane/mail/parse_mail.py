#!/usr/bin/env python3
"""Parses one mail file with Python's email package and prints what a reader would see.

Output lines: "subject: ...", "from: ...", "to: ...", "cc: ...", "defects: N", then for the text
part "text: <repr of its decoded content>", and for each attachment
"attachment: <file name> <content type> <sha256 of its decoded bytes>".
"""
import email
import email.policy
import hashlib
import sys


def main():
    with open(sys.argv[1], "rb") as source:
        message = email.message_from_binary_file(source, policy=email.policy.default)
    print("subject:", message["Subject"])
    print("from:", message["From"])
    print("to:", message["To"])
    print("cc:", message["Cc"])
    defects = len(message.defects) + sum(len(part.defects) for part in message.walk())
    print("defects:", defects)
    for part in message.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        data = part.get_payload(decode=True) or b""
        if name is None:
            print("text:", repr(data.decode("utf-8", "replace")))
        else:
            print("attachment:", name, part.get_content_type(), hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    main()

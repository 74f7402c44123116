#!/usr/bin/python3
"""Reads a multipart/form-data body from standard input, its Content-Type header value as the
first argument, and prints its parts as JSON, parsed by Python's email package: for each part its
header names and values as parsed, the form field name and file name from Content-Disposition,
the content type and the content in base64. Exit code 2 when the body is not a well-formed
multipart message with a closing boundary."""
import base64
import json
import sys
from email import policy
from email.parser import BytesParser


def main() -> int:
    content_type = sys.argv[1]
    body = sys.stdin.buffer.read()
    message = BytesParser(policy=policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\nMIME-Version: 1.0\r\n\r\n" + body)
    if not message.is_multipart() or message.defects:
        print(json.dumps({"error": [str(d) for d in message.defects]}))
        return 2
    parts = []
    for part in message.iter_parts():
        if part.defects:
            print(json.dumps({"error": [str(d) for d in part.defects]}))
            return 2
        disposition = part.get("Content-Disposition")
        parts.append({
            "headers": [[name, str(value)] for name, value in part.items()],
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type() if part.get("Content-Type") else None,
            "disposition": str(disposition) if disposition is not None else None,
            "content": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
        })
    print(json.dumps({"parts": parts}))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The updater's public key in the one form the program carries: base64, on one line, of a minisign
public-key file (an untrusted comment line, then the key line).

Run by the configure step on the TOLVEK_UPDATER_PUBKEY build setting:

    updater_key.py SETTING

SETTING is the key line minisign prints (RW..., 56 characters), the path of a minisign public-key
file (relative paths are taken from the working folder), or base64 of such a file, wrapped or not.
Prints the key on the first line and, when SETTING named a file, the file's absolute path on the
second. Anything else exits with status 1 and the reason on stderr.
"""
import base64
import binascii
import os
import sys

ACCEPTED = ("TOLVEK_UPDATER_PUBKEY takes the key line minisign prints (RW..., 56 characters), "
            "the path of a minisign public-key file (.pub), or base64 of that file (wrapped or not)")
COMMENT_PREFIX = "untrusted comment:"
KEY_LINE_LENGTH = 56  # base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key


class BadKey(ValueError):
    """A setting or compiled-in value that is not a usable updater key; the text says why."""


def b64decode_strict(text):
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error:
        return None


def check_key_line(line):
    """Fails unless `line` is the base64 of a minisign Ed25519 public key."""
    raw = b64decode_strict(line)
    if raw is None:
        raise BadKey("updater public key line is not base64")
    if len(raw) != 42 or raw[:2] != b"Ed":
        raise BadKey("updater public key is not an Ed25519 minisign key")
    return raw


def file_text(comment, key_line):
    return f"{comment}\n{key_line}\n"


def parse_key_file(text):
    """The comment and key lines of a minisign public-key file's text."""
    lines = text.splitlines()
    if len(lines) != 2 or not lines[0].startswith(COMMENT_PREFIX):
        raise BadKey("updater public key is not a two-line minisign public-key file")
    comment, key_line = lines[0].rstrip(), lines[1].strip()
    check_key_line(key_line)
    return comment, key_line


def check_compiled(value):
    """Fails unless `value` is the compiled-in form: base64 of a minisign public-key file."""
    raw = b64decode_strict(value)
    try:
        text = raw.decode("utf-8") if raw is not None else None
    except UnicodeDecodeError:
        text = None
    if text is None:
        raise BadKey("updater public key is not base64 of a text file")
    parse_key_file(text)


def looks_like_a_path(value):
    # Base64 has slashes too: only text base64 cannot hold counts as a path.
    return (("/" in value or value.endswith(".pub")) and not any(c.isspace() for c in value)
            and any(not (c.isalnum() or c in "+/=") for c in value))


def compiled_from_setting(setting):
    """The compiled-in key and, when `setting` names a file, the file's absolute path."""
    value = setting.strip()
    if not value:
        raise BadKey("the updater public key is empty")
    if os.path.isfile(value):
        path = os.path.abspath(value)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise BadKey(f"cannot read the updater public key file {path}: {e}") from e
        try:
            comment, key_line = parse_key_file(text)
        except BadKey as e:
            raise BadKey(f"{path}: {e}") from e
        return base64.b64encode(file_text(comment, key_line).encode()).decode(), path
    if len(value) == KEY_LINE_LENGTH and value.startswith("RW"):
        raw = check_key_line(value)
        # What `minisign -G` writes: the comment names the key id, a little-endian 64-bit number,
        # in upper-case hex without leading zeros.
        key_id = int.from_bytes(raw[2:10], "little")
        comment = f"{COMMENT_PREFIX} minisign public key {key_id:X}"
        return base64.b64encode(file_text(comment, value).encode()).decode(), None
    compact = "".join(value.split())
    raw = b64decode_strict(compact)
    if raw is None:
        if looks_like_a_path(value):
            raise BadKey(f"there is no file {value}")
        raise BadKey("the value is neither a file, nor a minisign key line, nor base64")
    try:
        comment, key_line = parse_key_file(raw.decode("utf-8"))
    except (UnicodeDecodeError, BadKey) as e:
        raise BadKey(f"the value is base64, but not of a minisign public-key file ({e})") from e
    return base64.b64encode(file_text(comment, key_line).encode()).decode(), None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: updater_key.py SETTING")
    try:
        key, path = compiled_from_setting(sys.argv[1])
    except BadKey as e:
        sys.exit(f"{e}.\n{ACCEPTED}.")
    print(key)
    print(path or "")


if __name__ == "__main__":
    main()

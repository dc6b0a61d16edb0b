#!/usr/bin/env python3
"""Writes crypto-vectors.txt and ivtable-9000.bin from the openssl command line.

The vectors pin the bytes that independently built clients must reproduce: the key
derivation, the message layout of both ciphers with random and table IVs, and the IV
table. Every cryptographic step here is done by the openssl program; this script only
arranges inputs and outputs. Run it from this folder:
    python3 make-crypto-vectors.py /var/cache/rirozavur/openssl-3.5.7/bin/openssl
"""
import subprocess
import sys

OPENSSL = sys.argv[1] if len(sys.argv) > 1 else "openssl"
SALT = "5a1e7c3b-90d2-4f68-a1b4-7c2e9d05f3a8"
SEED_TEXT = b"e8b40f27-3c5d-4a91-86f2-1d7b0ac9e364"


def run(args, data=b""):
    return subprocess.run([OPENSSL] + args, input=data, check=True, capture_output=True).stdout


def pbkdf2(password, salt, iterations, length):
    return run(["kdf", "-binary", "-keylen", str(length), "-kdfopt", "digest:SHA1",
                "-kdfopt", "hexpass:" + password.hex(), "-kdfopt", "hexsalt:" + salt.hex(),
                "-kdfopt", "iter:" + str(iterations), "PBKDF2"])


def encrypt(cipher, key, iv, plaintext):
    args = ["enc", "-" + cipher, "-K", key.hex(), "-nosalt"]
    if iv is not None:
        args += ["-iv", iv.hex()]
    return run(args, plaintext)


def iv_table(key, length):
    k = pbkdf2(key, SALT.encode(), 15000, 32)
    work = bytearray(pbkdf2(key + SEED_TEXT, SALT.encode(), 10000, 512))
    stream = b""
    produced = b""
    while len(produced) < length:
        stream += bytes(work[:511])
        whole = len(stream) // 16 * 16
        # The streaming cipher has output exactly the whole blocks fed so far (the
        # command's padding block is cut off).
        output = encrypt("aes-256-ecb", k, None, stream[:whole])[:whole]
        new = output[len(produced):]
        work[:len(new)] = new
        produced = output
    return produced[:length]


def main():
    lines = ["# Written by make-crypto-vectors.py with the openssl command line; hexadecimal."]

    password = bytes.fromhex("00112233445566778899AABBCCDDEEFF0102")
    lines.append("pbkdf2.password=" + password.hex().upper())
    lines.append("pbkdf2.key=" + pbkdf2(password, SALT.encode(), 15000, 32).hex().upper())

    key = bytes(range(0x40, 0x60))
    plaintext = b"The quick brown fox jumps over the lazy dog, 0123456789."
    lines.append("message.key=" + key.hex().upper())
    lines.append("message.plaintext=" + plaintext.hex().upper())
    iv = bytes.fromhex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")
    lines.append("aes.message=" + (iv + encrypt("aes-256-cbc", key, iv, plaintext)).hex().upper())
    lines.append("chacha.message=" + (iv + encrypt("chacha20", key, iv, plaintext)).hex().upper())

    table_key = bytes(range(0xC0, 0xE0))
    table = iv_table(table_key, 9000)
    with open("ivtable-9000.bin", "wb") as f:
        f.write(table)
    lines.append("ivtable.key=" + table_key.hex().upper())
    # Messages with IVs from the table's first half, as the streaming path uses it.
    usable = 4500
    for name, cipher, index in (("ivtable.aes", "aes-256-cbc", 1234),
                                ("ivtable.aeswrap", "aes-256-cbc", 4490),
                                ("ivtable.aesatend", "aes-256-cbc", 4500),
                                ("ivtable.chacha", "chacha20", 77)):
        position = 0 if index == usable else index
        iv = bytes(table[(position + i) % usable] for i in range(16))
        message = index.to_bytes(2, "big") + encrypt(cipher, table_key, iv, plaintext)
        lines.append(name + "=" + message.hex().upper())

    with open("crypto-vectors.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

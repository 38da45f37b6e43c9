#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target, fuzz/corpus/<target>/, from
the tables of cases the unit tests use (src/*/*_test.cpp). Run it again after
a table there changes; the files it writes are committed.

The report and paths targets read their input through libFuzzer's
FuzzedDataProvider: strings from the front, each ended by a backslash and one
other byte (a doubled backslash stands for one), numbers from the back, the
last byte of a number first."""

import hashlib
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent


def write(target, seeds):
    directory = HERE / "corpus" / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for seed in dict.fromkeys(seeds):  # each once, in order
        name = hashlib.sha1(seed).hexdigest()[:16]
        (directory / name).write_bytes(seed)


def b(text):
    return text.encode("latin-1")


def hexbytes(text):
    return bytes.fromhex(text)


def fdp_string(data):
    return data.replace(b"\\", b"\\\\") + b"\\|"


def fdp_number(value, size):
    # Consumed from the end, the last byte first, as the most significant.
    return value.to_bytes(size, "little")


# --- lines: the text itself ---------------------------------------------

SPLIT = [
    "", "61 62", "61 0D 0A 62", "61 0D 0A", "61 0A 62 0A", "61 0D 62 0D",
    "61 0A 0D 62", "61 0D 0D 0A 62", "61 0D 0A 0D 0A", "0D 0A", "0A 0A 0A",
    "61 00 62 0D 0A 63", "61 0D 00 0A 62", "00 61 0D 0A", "EF BB BF 61 0D 0A",
    "20 09 61 1A FF", "0D", "0A", "00", "0D 0D", "0A 0D", "0D 0A 0A", "61 00",
    "61 0D 00", "80 8A 8D FF 0D 0A 7F",
]
every_byte = bytes(v for v in range(1, 256) if v not in (0x0D, 0x0A))
lines = [hexbytes(c) for c in SPLIT] + [
    b"l0\r\nline 1\nl2\rl3\r\n\xFFl4",
    b"first\r\n\r\n  third\rfourth\n\xE9\xFF\r\n\r\nseventh\neighth",
    b"ab\n\nc", b"x\ry\rz", b" ab\r\n \r\n c", b"\n\r\r\n", b"a\nb\nc\nd",
    every_byte + b"\n" + every_byte[::-1] + b"\r",
    # The long shapes, short: most and least growth, block edges.
    b"\n" * 300, b"\r" * 300, b"\r\n" * 150, b"a\rb\nc\r\n" * 40,
    b"x" * 300, b"x" * 200 + b"\n" + b"y" * 200, b"\n" + b"x" * 200 + b"\r\r",
    b"a" * 63 + b"\r\n" + b"b" * 64, b"a" * 15 + b"\r\n" + b"b" * 80 + b"\r",
    # More line ends than the line-end counter takes in one round, 16 or 32
    # bytes a step.
    b"\r\n" * 4200 + b"a",
]
write("lines", lines)

# --- command_line: byte 0 odd = a lead-byte map for 0x80-0xFF follows ----

ARGUMENTS = [
    "in.txt out.txt", "in.txt\tout.txt", '"my file.txt" out.txt',
    'in"put 1".txt out.txt', '"" in.txt out.txt', "in.txt", "",
    '"in.txt out.txt', 'in.txt "', 'a\\"b c" out.txt',
    "in.txt out.txt extra.txt", "  in.txt  \r\n out.txt  ",
    '"a\tb\r\nc" """" d', '""x "y""z"', "a\\\\ b\\",
]
DOUBLE_BYTE = [
    '\x81" x', 'a\x9f"b c', "\x81 x y", "\x81\t \x90\x01", '"a\x81"b c" d',
    '"\x81"" x', '\x80" x" y', '\xa0" x" y', "\x81", "a b\x9f", '"a\x81',
]
single = [b"prog " + b(rest) for rest in ARGUMENTS]
single += [b(line) for line in
           ["prog", "prog ", "prog a", "prog a b", "prog a b  ", 'prog a ""',
            "prog a b c", '"unclosed name in.txt out.txt']]
single += [b(name) + b" in.txt out.txt" for name in
           ["prog", '"C:\\Program Files\\tool dir\\inset.exe"',
            'C:\\Pro"gram Fi"les\\inset.exe', "  \tinset", "\x81\x9f\xff",
            'a\\"b c"']]
single += [b"prog" + bytes([v]) + b"a" + bytes([v]) + b"b " + bytes([v]) + b"c"
           for v in (0x01, 0x09, 0x20, 0x21, 0x7F, 0x80, 0xFF)]
# 0x81 to 0x9F lead, as in Shift JIS.
shift_jis = bytes([0xFE, 0xFF, 0xFF, 0xFF] + [0] * 12)
double = [b"prog " + b(rest) for rest in DOUBLE_BYTE] + [b"\x81", b"prog\x81"]
write("command_line",
      [b"\x00" + text for text in single] + [b"\x01" + shift_jis + text for text in double])

# --- report: class, module, message; from the back the offset, then the
# fixed-area test's capacity, digit count and value -----------------------


def report(class_name, module, offset, message, capacity=1023, digits=8, value=0):
    return (fdp_string(class_name) + fdp_string(module) + message +
            fdp_number(value, 8) + fdp_number(digits - 1, 1) +
            fdp_number(capacity, 2) + fdp_number(offset, 4))


MESSAGES = [
    b"Out of memory", b"Ends with one.", b"Ends with two..", b".", b"x", b"space ",
    b"cr\r", b"lf\n", b"stop then space. ", b'Cannot open file "/w/x". ', b"",
    b"100% %s %d %p %n %%", b"\x80\xE9\xFF", b"abc\0def", b"abc.\0def", b"abc\0.",
    b"\0abc",
]
head = b"Exception EReadError in module inset at 00000040.\r\n"
reports = [
    report(b"EFOpenError", b"inset", 0x1A2B,
           b'Cannot open file "/w/in.txt". No such file or directory'),
    report(b"E%s%d", b"in%set%p", 1, b"m"),
    report(b"C" * 300, b"M" * 260 + b"tail", 2, b"m", capacity=600, digits=16,
           value=0x0123456789ABCDEF),
    report(b"C" * 255, b"M" * 260, 2, b"m", capacity=530, digits=3, value=0x1234),
]
reports += [report(b"E", b"m", offset, b"x", capacity=12, digits=1 + i)
            for i, offset in enumerate([0, 0x1000, 0xABCDEF, 0x0A0B0C0D, 0x89ABCDEF,
                                        0xFFFFFFFF])]
reports += [report(b"EStreamError", b"inset", 0x10, m, capacity=len(m)) for m in MESSAGES]
reports += [report(b"EReadError", b"inset", 0x40,
                   bytes(ord("a") + i % 26 for i in range(whole - len(head) - 3)),
                   capacity=whole - 3)
            for whole in (1020, 1021, 1022, 1023, 1024, 1025, 1026, 1030)]
write("report", reports)

# --- paths: the current directory (its leading slash is the target's),
# the name, then the OS text ------------------------------------------------

PATHS = [
    ("/home/me", ""), ("/", ""), ("/home/me", "in.txt"), ("/home/me", "sub/in.txt"),
    ("/", "in.txt"), ("/home/me/", "in.txt"), ("/home/me", "/etc/in.txt"),
    ("/home/me", "/"), ("/home/me", "///"), ("/home/me", "."),
    ("/home/me", "./a/./b/."), ("/home/me", "a//b"), ("/home/me", "//a///b"),
    ("/home/./me//", "a"), ("/", "."), ("/", "/./."), ("/home/me", "../x"),
    ("/home/me", "a/../b"), ("/home/me", "/.."), ("/home/me", "..."),
    ("/home/me", ".hidden"), ("/home/me", "dir/"), ("/home/me", "./"),
    ("/home/me", "dir//"), ("/home/me", "dir/."),
    ("/home/me", "a b%s\x80\xff\\c"),
]
TEXTS = [
    "No such file or directory", "The system cannot find the file specified.\r\n",
    "Access is denied. \r\n. \t..\x1f\x01", "a\0\0", "a\0b\0", "v1.2 of a.b", ". x",
    "x\x7f", "caf\xe9.", "\xa0\xff\x80 .", "x!", "", ".", " .\r\n.\0",
]
write("paths", [fdp_string(b(cwd[1:])) + fdp_string(b(name)) + b(TEXTS[i % len(TEXTS)])
                for i, (cwd, name) in enumerate(PATHS)])

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, meaningful input: valid packets of every kind the board
sends, filer sessions, the ways out of a drive root, and AI.INI files as
Windows leaves them. Run it again after changing a seed here; the files it
writes are committed.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def normal(channel, command, parameter=0, checksum=None):
    if checksum is None:
        checksum = (channel + command + parameter) & 0xFF
    return bytes([channel, command, parameter, checksum])


def extended(channel, command, data, checksum=None):
    header = bytes([channel | 0x80, command, len(data) & 0xFF, len(data) >> 8])
    if checksum is None:
        checksum = sum(header + data) & 0xFF
    return header + data + bytes([checksum])


def open_request(channel, mode, name):
    return extended(channel, 1, bytes([mode & 0xFF]) + name.encode("latin-1"))


def read_request(channel, size):
    return extended(channel, 5, struct.pack("<h", size))


def seek_request(channel, offset):
    return extended(channel, 7, struct.pack("<i", offset))


# ---- link_stream: configuration byte, then the board's bytes ---------------
# The same inputs seed device_stream, which reads the first byte as its cut.

TRACE, INSTALLED, OUTSTANDING, APP_BUFFER = 1, 2, 4, 8


def command_config(command, *flags):
    value = command << 4
    for flag in flags:
        value |= flag
    return bytes([value])


def device_stream_seeds():
    seeds = {}
    seeds["kernel_requests"] = bytes([0]) + b"".join([
        normal(1, 4),                                   # date and time
        extended(1, 5, b"Scan 12 started"),             # message
        normal(1, 5),                                   # empty message
        normal(1, 1),                                   # close all
        normal(1, 9),                                   # unknown
    ])
    seeds["filer_session"] = bytes([TRACE]) + b"".join([
        open_request(4, 6, "RUN.DAT"),
        extended(4, 6, b"0123456789abcdef" * 4),
        seek_request(4, 0),
        read_request(4, 16),
        normal(4, 8),                                   # tell
        seek_request(4, -1),
        normal(4, 9),                                   # status
        normal(4, 3),                                   # close
        open_request(5, 0, "EXIST.DAT"),                # line reads
        read_request(5, 64),
        read_request(5, 4),
        read_request(5, 0),
        normal(5, 4),                                   # close and delete
        normal(6, 2, 6),                                # temporary file
        extended(6, 6, b"temp"),
        normal(6, 3),
        extended(7, 10, b"C:\\NEWDIR"),
        extended(7, 10, b"C:\\NEWDIR"),                 # exists: 251
        open_request(8, 2, "D:\\RAW\\A.RAW"),           # no such directory
        open_request(8, 2, "D:DATA.RAW"),
        extended(8, 11, bytes([6]) + b"D:NEXT.RAW"),    # write, close, open
        normal(8, 12),                                  # unknown
        normal(9, 6),                                   # write without data
        extended(103, 1, bytes([6]) + b"LAST.DAT"),
    ])
    seeds["filer_escapes"] = bytes([0]) + b"".join([
        open_request(4, 6, "..\\..\\outside\\canary.txt"),
        open_request(4, 6, "C:\\..\\..\\outside\\NEW.DAT"),
        open_request(4, 7, "OUTF.DAT"),
        open_request(4, 2, "OUT\\ESCAPED.DAT"),
        open_request(4, 2, "ABS\\ESCAPED.DAT"),
        open_request(4, 2, "/tmp/ESCAPED.DAT"),
        open_request(4, 2, "D:CSUB\\ESCAPED.DAT"),
        open_request(4, 2, "Q:\\UNMAPPED.DAT"),
        open_request(4, 2, "\\\\server\\share\\X.DAT"),
        open_request(4, 6, "SUB/IN\\INSIDE.DAT"),      # a link that stays inside
        normal(4, 4),
        extended(5, 10, b"OUT\\NEWDIR"),
        extended(5, 10, b"..\\NEWDIR"),
        open_request(6, 6, "NUL\x00..\\..\\outside\\X"),
    ])
    seeds["console"] = bytes([0]) + b"".join(
        [normal(3, c, 0, checksum=0x55) for c in b"AI console> \x80\xff\r\n"])
    seeds["command_reply"] = command_config(7, INSTALLED, OUTSTANDING, TRACE) + normal(2, 0, 3)
    seeds["command_reply_extended"] = command_config(3, INSTALLED, OUTSTANDING, APP_BUFFER) + \
        extended(2, 0, bytes(range(50)))
    seeds["command_reply_too_long"] = command_config(5, INSTALLED, OUTSTANDING) + \
        extended(2, 0, bytes(200)) + normal(1, 4)
    seeds["command_reply_unexpected"] = bytes([INSTALLED]) + normal(2, 0, 0) + extended(2, 1, b"xy")
    seeds["framing"] = bytes([0]) + b"".join([
        bytes(4),                                       # lost framing: resync
        normal(110, 1, 2),                              # no such channel
        extended(120, 1, b"abc"),
        extended(0, 1, b"channel 0"),
        normal(7, 9, 0, checksum=0x42),                 # checksum error
        extended(7, 6, b"corrupt", checksum=0),
        normal(0x7F, 0, 0),
        normal(1, 4),
    ])
    seeds["oversize"] = bytes([0]) + bytes([0x85, 6, 0xFF, 0xFF]) + bytes(0x10000) + normal(1, 4)
    seeds["largest_block"] = bytes([0]) + open_request(4, 6, "BIG.DAT") + extended(4, 6, bytes(32767)) + \
        seek_request(4, 0) + read_request(4, 32767)
    seeds["longest_name"] = bytes([0]) + open_request(4, 6, "N" * 32766) + extended(5, 10, b"D" * 32767)
    seeds["truncated"] = bytes([0]) + normal(1, 4) + bytes([0x84, 6, 100, 0]) + b"short"
    return seeds


# ---- filer_sequence: configuration byte, then records -----------------------

def record(selector, command, parameter=0, data=b""):
    if len(data) < 0xFF:
        length = bytes([len(data)])
    else:
        length = bytes([0xFF]) + struct.pack("<H", len(data))
    return bytes([selector, command, parameter]) + length + data


def fault(op, countdown, short=False, persistent=False):
    return bytes([0xFF, op, countdown - 1, (1 if short else 0) | (2 if persistent else 0)])


OPEN, READ, WRITE, SEEK, CLOSE = range(5)
KERNEL = 0xFE


def named(mode, name):
    return bytes([mode & 0xFF]) + name.encode("latin-1")


def filer_sequence_seeds():
    seeds = {}
    seeds["session"] = bytes([1]) + b"".join([
        record(0, 1, 0, named(6, "RUN.DAT")),
        record(0, 6, 0, b"block of data\n" * 8),
        record(0, 7, 0, struct.pack("<i", 0)),
        record(0, 5, 0, struct.pack("<h", 20)),
        record(0, 8),
        record(0, 7, 0, struct.pack("<i", -1)),
        record(0, 8),
        record(0, 7, 0, struct.pack("<i", -2)),
        record(0, 7, 0, b"\x01\x02\x03"),               # wrong seek length
        record(0, 9),
        record(0, 3),
        record(0, 9),
    ])
    seeds["line_reads"] = bytes([0]) + b"".join([
        record(1, 1, 0, named(0, "EXIST.DAT")),
        record(1, 5, 0, struct.pack("<h", 5)),
        record(1, 5, 0, struct.pack("<h", 100)),
        record(1, 5, 0, struct.pack("<h", 100)),
        record(1, 5, 0, struct.pack("<h", 100)),
        record(1, 5, 0, struct.pack("<h", -3)),
        record(1, 4),
    ])
    seeds["temporary_and_eleven"] = bytes([0]) + b"".join([
        record(2, 2, 6),
        record(2, 6, 0, b"temporary"),
        record(2, 11, 0, named(2, "AFTER.DAT")),
        record(2, 11, 0, named(9, "BADMODE.DAT")),
        record(2, 3),
        record(2, 2, 200),
        record(3, 1, 0, named(-1, "NEG.DAT")),
        record(3, 1, 0),                                # no name
        record(3, 0),
        record(3, 200),
    ])
    seeds["directories"] = bytes([0]) + b"".join([
        record(4, 10, 0, b"C:\\A"),
        record(4, 10, 0, b"C:\\A\\B"),
        record(4, 10, 0, b"C:\\A"),
        record(4, 10, 0, b"C:\\X\\Y"),
        record(4, 10),
        record(4, 1, 0, named(2, "C:\\A\\B\\F.DAT")),
        record(4, 1, 0, named(2, "C:\\A\\B\\G.DAT")),
        record(0xF0, 1, 0, named(6, "D:\\LAST.RAW")),
        record(0xF0, 4),
    ])
    seeds["kernel"] = bytes([1]) + b"".join([
        record(0, 1, 0, named(6, "K.DAT")),
        record(KERNEL, 4),
        record(KERNEL, 5, 0, b"the AI says hello"),
        record(KERNEL, 5),
        record(KERNEL, 1),
        record(KERNEL, 77),
        record(0, 9),
    ])
    seeds["faults"] = bytes([0]) + b"".join([
        record(5, 1, 0, named(6, "F.DAT")),
        fault(WRITE, 1, short=True),
        record(5, 6, 0, b"0123456789"),
        fault(WRITE, 1),
        fault(OPEN, 1, persistent=True),
        record(5, 6, 0, b"abcdefghij"),
        fault(SEEK, 1),
        record(5, 7, 0, struct.pack("<i", 3)),
        fault(READ, 1),
        record(5, 5, 0, struct.pack("<h", 4)),
        fault(CLOSE, 1),
        record(5, 3),
    ])
    seeds["escapes"] = bytes([0]) + b"".join([
        record(6, 1, 0, named(6, "..\\..\\outside\\canary.txt")),
        record(6, 1, 0, named(7, "OUTF.DAT")),
        record(6, 1, 0, named(2, "OUT\\E.DAT")),
        record(6, 1, 0, named(2, "ABS\\E.DAT")),
        record(6, 1, 0, named(2, "D:CSUB\\E.DAT")),
        record(6, 1, 0, named(2, "Z:\\E.DAT")),
        record(6, 10, 0, b"OUT\\D"),
        record(6, 10, 0, b"C:\\..\\D"),
        record(6, 1, 0, named(2, "SUB\\IN\\SUB\\IN\\OK.DAT")),
        record(6, 4),
        record(7, 1, 0, named(2, "L" * 300)),
        record(7, 10, 0, b"M" * 300),
    ])
    return seeds


# ---- profile: value byte, then the file ------------------------------------

def profile_seeds():
    seeds = {}
    seeds["windows"] = b"\x01" + (
        b"; AI settings for bench 3\r\n[Options]\r\n  Timeout = 15   \r\nTrace = 0\r\n\r\n"
        b"[Boot]\r\nBootFile = \"TARVO\"\r\nBootBufSize=0x400\r\n")
    seeds["no_trace_key"] = b"\x01" + b"[Options]\nAiTimeout=60\nPauseBoot=1\n[Filer]\nHoldOpen=0\n"
    seeds["no_options"] = b"\x00" + b"[Boot]\r\nBootFile=TARVO\r\n"
    seeds["empty"] = b"\x01"
    seeds["bom_quotes"] = b"\x01" + b"\xef\xbb\xbf[ options ]\r\ntrace='1'\r\nIconStart = \"0\"\r\n;Trace=5\r\n"
    seeds["duplicates"] = b"\x00" + b"[Options]\nTrace=1\nTrace=0\n[OPTIONS]\nTrace=7\nTimeout=-5\n"
    seeds["unterminated"] = b"\x01" + b"[Options]\r\nHideIcon=1\r\nTimeout=7x"
    seeds["odd_values"] = b"\x00" + b"[Options]\n\tTrace\t=\t  \t\nTimeout=\nAiTimeout=0x7fffffff1\n=x\n[\n"
    return seeds


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)
    print(f"{target}: {len(seeds)} seeds")


def main():
    write("link_stream_fuzz", device_stream_seeds())
    write("device_stream_fuzz", device_stream_seeds())
    write("filer_sequence_fuzz", filer_sequence_seeds())
    write("profile_fuzz", profile_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())

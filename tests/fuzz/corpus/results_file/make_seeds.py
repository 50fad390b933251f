#!/usr/bin/env python3
# Writes the seeds of results_file_fuzz: three small scan-results files made by this encoder of its own, so the
# reader is also checked against bytes its own writer did not make (tests/appcore/results_file_test.cpp imports
# them and exports them again). The source is a 64 KiB disk of zeros without serial, number 0, whose volume
# covers all of it: "\\.\PhysicalDrive0" followed by its length, 65536. mode4_fat32 and mode1_volume are as
# earlier versions wrote them, without the identity record (237) of the disk; mode4_identity has one: the disk's
# size, the CRC-32 of its 65536 bytes of zeros, and no path.
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = bytes([0xF0]) + b'Quorvex' + b'ScRs' + bytes([0x74, 0x0F, 0, 0])
SOURCE = b'\\\\.\\PhysicalDrive065536'


def record(kind, payload):
    return struct.pack('<IIIII', kind, len(payload) + 20, 0, len(payload), 0) + payload


def volume_block(table=b'\0', units=0, fs=0x0B):
    fixed = struct.pack('<QQQQHHIQQII', len(table), units, 0, 0, 0, 8, len(table) + 168, 512, 0, 0, 0)
    partition = bytes([0, 0, 0, 0, fs, 0, 0, 0]) + struct.pack('<QQ', 0, 128)
    boot = bytearray(80)
    boot[2] = 8  # sectors per cluster
    return fixed + partition + bytes(boot) + table


def node(kind, name, parent, own, nested=b'', size=0):
    text = name.encode() + b'\0'
    fixed = bytes([0x10, 54, kind, 0]) + bytes(36) + struct.pack(
        '<QQIIIIII', 2, size, parent, own, len(text), 236 if nested else 0, len(nested), 80 + len(text) + len(nested))
    return fixed + text + nested


def identity(size=65536, path=b''):
    text = path + b'\0'
    return struct.pack('<QIIII', size, zlib.crc32(bytes(size)), size, len(text), 0) + text


def source(mode, folders):
    text = SOURCE + b'\0'
    return struct.pack('<BBBBIIIIIQQ', mode, 7, 0, 1, 40 + len(text), len(text), 0, folders, 0, 0, 65536) + text


FAT = b''.join(struct.pack('<I', v) for v in [0x0FFFFFF8, 0xFFFFFFFF, 0x0FFFFFFF, 4, 0x0FFFFFFF])

with open(os.path.join(HERE, 'mode4_fat32'), 'wb') as f:
    f.write(HEADER + record(235, source(4, 5)) + record(231, node(10, 'FAT32', 1, 2, volume_block(FAT, 5))) +
            record(231, node(3, 'ROOT', 2, 3)) + record(231, node(1, 'a.txt', 3, 3, size=10)) +
            record(231, node(1, 'b.txt', 3, 3, size=20)) + record(231, node(3, 'Sub', 3, 4)) +
            record(231, node(1, 'c.bin', 4, 4, size=5)))

with open(os.path.join(HERE, 'mode1_volume'), 'wb') as f:
    f.write(HEADER + record(235, source(1, 3)) + record(236, volume_block(FAT, 5)) +
            record(231, node(3, 'ROOT', 1, 2)) + record(231, node(1, 'x', 2, 2, size=1)))

with open(os.path.join(HERE, 'mode4_identity'), 'wb') as f:
    f.write(HEADER + record(235, source(4, 4)) + record(237, identity()) +
            record(231, node(10, 'FAT32', 1, 2, volume_block(FAT, 5))) + record(231, node(3, 'ROOT', 2, 3)) +
            record(231, node(1, 'a.txt', 3, 3, size=10)))

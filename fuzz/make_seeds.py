#!/usr/bin/env python3
"""Writes small well-formed seed inputs for the fuzz targets into seeds/<target>/.

Run from anywhere: python3 fuzz/make_seeds.py. The seeds let both libFuzzer and the
standalone runner start from inputs that pass the magic checks.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def field(text, width=16):
    b = text.encode() if isinstance(text, str) else text
    return (b + b"\0" * width)[:width]


def module(tag, name, cls=b"\xff" * 16, image_size=600, extra=b""):
    h = bytearray(256)
    h[0:16] = field(tag)
    h[16:32] = field(name)
    h[32:48] = field("POS")
    h[48:64] = field("01-06-03")
    h[80:96] = field("2024-05-06 10:20")
    struct.pack_into("<I", h, 124, 0x11223344)
    struct.pack_into("<I", h, 132, 2048)
    struct.pack_into("<I", h, 164, image_size)
    h[176:192] = cls
    body = bytes((i * 7) & 0xFF for i in range(image_size - 256))
    return bytes(h) + body + extra


def trailer(entries, count=None):
    t = b"NOVA-API-EDITION" + struct.pack("<I", len(entries) if count is None else count) + b"\0" * 12
    for name, ver in entries:
        t += field(name) + field(ver)
    return t


def os_package(version):
    b = bytearray(1200)
    b[8:23] = b"NOVA-VEX32-CTRL"
    b[24:40] = field(version)
    b[40:56] = field("2023-11-30 08:00")
    return bytes(b)


def package(mods):
    body = bytearray(64)
    offsets = []
    for _, _, img in mods:
        offsets.append(len(body))
        body += img
    struct.pack_into("<II", body, 48, len(mods), len(body))
    for (tag, name, img), off in zip(mods, offsets):
        body += field(tag) + field(name) + field("") + field("01-00-00") + struct.pack("<II", len(img), off) + b"\0" * 8
    return bytes(body)


def with_path(path, data):
    p = path.encode()
    return bytes([len(p)]) + p + data


def write(target, name, data):
    d = os.path.join(HERE, "seeds", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


reqs = [("NOVA-VEX32-CTRL", "01-06-03"), ("EmvLib", "01-02-05")]
write("fuzz_classify", "driver", with_path("/m/app.drv", module("NOVA-VEX32-DRV", "UartDrv", extra=trailer(reqs))))
write("fuzz_classify", "module_set_class", with_path("/m/a.app", module("NOVA-VEX32-APP", "App", cls=field("System"))))
write("fuzz_classify", "parameter", with_path("/m/p.par", module("NOVA-VEX32-PAR", "Par")))
write("fuzz_classify", "os_sf25", with_path("/os/ctrl", os_package("01-05-02 SF25")))
write("fuzz_classify", "os_new", with_path("/os/ctrl", os_package("01-06-03")))
eeprom = bytearray(b"\xff" * 300)
eeprom[128:150] = field("IC-CARD-24C02", 22)
eeprom[152:154] = b"07"
write("fuzz_classify", "eeprom", with_path("/e/x.C02", bytes(eeprom)))

write("fuzz_trailer", "two", trailer(reqs))
write("fuzz_trailer", "repeated", trailer(reqs + [("EmvLib", "01-03-00"), ("EmvLib", "01-01-00")]))
write("fuzz_trailer", "overcounted", trailer(reqs, count=9))

write("fuzz_base_package", "sample", package([
    ("NOVA-VEX32-CTRL", "OSDOWNLOAD", os_package("01-06-03")),
    ("NOVA-VEX32-DRV", "UartDrv", module("NOVA-VEX32-DRV", "UartDrv", image_size=400)),
    ("NOVA-VEX32-LIB", "EmvLib", module("NOVA-VEX32-LIB", "EmvLib", image_size=300)),
]))
write("fuzz_base_package", "empty", package([]))

#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora from the vectors of the unit tests.

Run it again after changing a vector; the files it writes are committed.
A read_packet seed is one steering count byte, the steering bytes (0: a
time-out, k: at most k bytes for that call) and then the broker's stream.
"""
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
LIGHT = b"546C0E83455C/LIGHT/RES"
TEMPERATURE = b"546C0E83455C/TEMPERATURE/RES"
IO = b"546C0E83455C/IO/RES"


def length_field(value):
    out = bytearray()
    while True:
        byte = value % 128
        value //= 128
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def publish(topic, payload, header=0x30, packet_id=b""):
    body = len(topic).to_bytes(2, "big") + topic + packet_id + payload
    return bytes([header]) + length_field(len(body)) + body


def steered(stream, steering=b""):
    return bytes([len(steering)]) + steering + stream


REPORT = {
    "light": bytes.fromhex("0A00FF123456012C01"),
    "temperature": bytes.fromhex("0A00FF12345600D304"),
    "io": bytes.fromhex("0A00FF123456020301"),
}
SESSION = (bytes.fromhex("20020000") + bytes.fromhex("9003000100") * 3 +
           bytes.fromhex("D000") + publish(LIGHT, REPORT["light"]) + bytes.fromhex("D000"))

READ_PACKET = {
    "connack_accepted": steered(bytes.fromhex("20020000")),
    "connack_refused_5": steered(bytes.fromhex("20020105")),
    "connack_too_short": steered(bytes.fromhex("200100")),
    "connack_flags_in_header": steered(bytes.fromhex("2F020000")),
    "suback_granted_0": steered(bytes.fromhex("9003000100")),
    "suback_refused": steered(bytes.fromhex("9003000180")),
    "suback_no_entry": steered(bytes.fromhex("90020001")),
    "suback_two_entries": steered(bytes.fromhex("900400010001")),
    "pingresp": steered(bytes.fromhex("D000")),
    "publish_a_b": steered(publish(b"a/b", bytes(range(1, 7)))),
    "publish_qos1": steered(publish(b"a/b", bytes(range(1, 7)), 0x32, b"\x00\x05")),
    "publish_qos1_no_packet_id": steered(bytes.fromhex("32050003612F62")),
    "publish_topic_past_end": steered(bytes.fromhex("300400056162")),
    "publish_empty_topic": steered(bytes.fromhex("30020000")),
    "light_report": steered(publish(LIGHT, REPORT["light"])),
    "temperature_report": steered(publish(TEMPERATURE, REPORT["temperature"])),
    "io_report": steered(publish(IO, REPORT["io"])),
    "io_report_dup_retain": steered(publish(IO, REPORT["io"], 0x39)),
    "report_short_payload": steered(publish(LIGHT, REPORT["light"][:8])),
    "report_long_payload": steered(publish(TEMPERATURE, REPORT["temperature"] + b"\xff" * 7)),
    "report_longer_topic": steered(publish(b"site/" + IO + b"/x", REPORT["io"])),
    "filter_in_payload_only": steered(publish(b"other/topic", LIGHT)),
    "packet_of_200_bytes": steered(publish(b"t" * 186, bytes(9))),
    "packet_of_201_bytes": steered(publish(b"t" * 187, bytes(9))),
    "length_of_five_bytes": steered(bytes.fromhex("30808080808000")),
    "length_zero_long_form": steered(bytes.fromhex("D08000")),
    "session": steered(SESSION),
    "session_in_small_chunks": steered(SESSION, bytes([1, 0, 1, 2, 0, 3, 1, 1, 0, 7, 5])),
    "body_arrives_short": steered(bytes.fromhex("300A") + b"abcd" + publish(IO, REPORT["io"]),
                                  bytes([1, 1, 4])),
    "length_byte_times_out": steered(bytes.fromhex("3085") + b"hello", bytes([1, 0, 0])),
}

HEX_BYTE = {
    "7": "7", "plus_7": "+7", "07": "07", "a0": "a0", "A0_upper": "A0",
    "0xa0": "0xa0", "0XA0_upper": "0XA0", "ff": "ff", "100": "100", "1ff": "1ff",
    "minus_1": "-1", "minus_80": "-80", "12zz": "12zz", "zz": "zz", "0x_alone": "0x",
    "empty": "", "beyond_32_bits": "ffffffffff", "minus_beyond_32_bits": "-ffffffffff",
    "0x41": "0x41", "g": "g", "12g": "12g", "white_space": " \t\n\v\f\r-0x7f",
    "highest": "7fffffff", "above_highest": "80000000", "lowest": "-80000000",
    "below_lowest": "-80000001", "beyond_64_bits": "fffffffffffffffffffff",
    "prefix_twice": "0x0x5", "sign_twice": "+-5",
}


def write_corpus(name, seeds):
    folder = HERE / "corpus" / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for seed_name, content in seeds.items():
        data = content.encode() if isinstance(content, str) else content
        (folder / seed_name).write_bytes(data)


write_corpus("fuzz_read_packet", READ_PACKET)
write_corpus("fuzz_hex_byte", HEX_BYTE)

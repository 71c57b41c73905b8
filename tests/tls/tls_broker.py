#!/usr/bin/env python3
"""A scripted MQTT broker over TLS for the TLS tests, on Python's ssl module.

It serves one connection on 127.0.0.1:PORT with the given certificate and
key: it answers the CONNECT with a CONNACK and each SUBSCRIBE with a
SUBACK, and after the third SUBSCRIBE sends the given packets (hexadecimal
arguments) as --records says: "split", one TLS record per byte, or
"joined", all of them in one record. It answers nothing else (no
PINGRESP unless --pings), so that a client that prints the packets did
so from what it had already received; --end then ends the connection, with
or without TLS's close_notify. Every byte it decrypted is appended to --record as
it comes, so a test can tell what a client sent once TLS was up; a
handshake that fails leaves that file empty. --highest-version makes it a
broker that speaks TLS 1.0 or 1.1 at most; --silent one that never
answers at all. It prints "listening" once it
accepts connections, and "handshake failed: REASON" when the handshake
fails, on standard output.
"""

import argparse
import os
import signal
import socket
import ssl
import sys


# Far beyond any case's run.
LIFETIME_S = 300


def remaining_length(data, at):
    """The remaining length at `at` and where the body starts, or None."""
    value = 0
    for shift in range(4):
        if at + shift >= len(data):
            return None
        byte = data[at + shift]
        value |= (byte & 0x7F) << (7 * shift)
        if byte & 0x80 == 0:
            return value, at + shift + 1
    raise ValueError("remaining length runs past four bytes")


def serve(arguments):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    # Some Python versions have OpenSSL ignore a TCP end without
    # close_notify; the tests tell the two ends apart.
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    if arguments.highest_version:
        # A broker of old: the library's floor and security level let down
        # so that it offers nothing but the old version.
        version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1}
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = version[arguments.highest_version]
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", arguments.port))
    listener.listen(1)
    print("listening", flush=True)
    plain, _ = listener.accept()
    plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    record = open(arguments.record, "ab", buffering=0)
    if arguments.silent:
        # A peer that takes the connection and never answers: what comes is
        # recorded as it is, encrypted or not.
        while data := plain.recv(4096):
            record.write(data)
        print("closed", flush=True)
        return
    try:
        # A TCP end without close_notify raises, rather than passing for
        # the client's end of the stream.
        connection = context.wrap_socket(plain, server_side=True, suppress_ragged_eofs=False)
    except (ssl.SSLError, OSError) as error:
        print("handshake failed: %s" % error, flush=True)
        return
    packets = [bytes.fromhex(text) for text in arguments.packets]
    pending = b""
    subscribed = 0
    while True:
        try:
            data = connection.recv(4096)
        except (ssl.SSLError, OSError) as error:
            print("read failed: %s" % error, flush=True)
            return
        if not data:
            print("closed with close_notify", flush=True)
            return
        record.write(data)
        pending += data
        while len(pending) >= 2:
            found = remaining_length(pending, 1)
            if found is None or found[1] + found[0] > len(pending):
                break
            length, body = found
            packet_type = pending[0] >> 4
            packet = pending[: body + length]
            pending = pending[body + length :]
            if packet_type == 1:
                connection.sendall(bytes([0x20, 0x02, 0x00, 0x00]))
            elif packet_type == 12 and arguments.pings:
                connection.sendall(bytes([0xD0, 0x00]))
            elif packet_type == 8:
                connection.sendall(bytes([0x90, 0x03, packet[body], packet[body + 1], 0x00]))
                subscribed += 1
                if subscribed == 3:
                    send_packets(connection, packets, arguments.records)
                    if arguments.end:
                        end(connection, arguments.end)
                        return


def end(connection, how):
    """Ends the connection after the packets: with TLS's close_notify, or
    with a TCP end alone, as a connection cut short."""
    if how == "close_notify":
        connection.unwrap().close()
        print("ended with close_notify", flush=True)
        return
    os.close(connection.detach())
    print("cut", flush=True)


def send_packets(connection, packets, records):
    stream = b"".join(packets)
    if records == "joined":
        connection.sendall(stream)
        return
    for at in range(len(stream)):
        connection.sendall(stream[at : at + 1])


def main():
    # A broker whose test was killed (a test run stopped at its first
    # failure) ends by itself rather than wait for a client for ever.
    signal.alarm(LIFETIME_S)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--records", choices=["split", "joined"], default="joined")
    parser.add_argument("--highest-version", choices=["1.0", "1.1"])
    parser.add_argument("--pings", action="store_true", help="answer each PINGREQ")
    parser.add_argument("--silent", action="store_true",
                        help="never answer, not even the TLS handshake")
    parser.add_argument("--end", choices=["close_notify", "cut"],
                        help="end the connection after the packets")
    parser.add_argument("packets", nargs="*")
    serve(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())

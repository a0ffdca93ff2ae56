#!/usr/bin/env python3
"""Example client of bekobj-host on Jeepney (Debian: python3-jeepney).

Queues one request (NewCookie, ExecReq), waits for its Result signal, runs the
same request synchronously (GetData) and releases the queued one
(ReleaseReq). The default request checks account A1 of the reference
back-end's sample data.

    bekobj_client.py [--system] [--request XML] [--timeout SECONDS]

Prints one line per step; exits 0 when every call answered, 1 on a D-Bus
error (its name on stderr) or when no result came in time.
"""

import argparse
import sys

from jeepney import DBusAddress, MatchRule, MessageType, new_method_call
from jeepney.io.blocking import open_dbus_connection
from jeepney.low_level import HeaderFields

SERVICE = DBusAddress('/BEKObj/Application', bus_name='BEKObj.Application',
                      interface='BEKObj.Application')

DEFAULT_REQUEST = ('<Request Cmd="1"><Parameters Count="5">'
                   '<P0>S1</P0><P1>B1</P1><P2>A1</P2><P3>secret</P3>'
                   '<P4>K1</P4></Parameters></Request>')

# GetData may take up to the engine's 120 s limit: wait longer than that.
CALL_TIMEOUT = 130


class CallError(Exception):
    pass


def call(conn, method, signature=None, body=(), timeout=CALL_TIMEOUT):
    message = new_method_call(SERVICE, method, signature, body)
    reply = conn.send_and_get_reply(message, timeout=timeout)
    if reply.header.message_type == MessageType.error:
        name = reply.header.fields.get(HeaderFields.error_name, '?')
        text = reply.body[0] if reply.body else ''
        raise CallError(f'{method}: {name}: {text}')
    return reply.body


def show(data):
    """Text when the bytes read as text, else hexadecimal."""
    try:
        text = bytes(data).decode('utf-8')
        if text.isprintable():
            return repr(text)
    except UnicodeDecodeError:
        pass
    return bytes(data).hex()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--system', action='store_true',
                        help='use the system bus instead of the session bus')
    parser.add_argument('--request', default=DEFAULT_REQUEST,
                        help='the request document (XML)')
    parser.add_argument('--timeout', type=float, default=CALL_TIMEOUT,
                        help='seconds to wait for the queued result')
    args = parser.parse_args()

    with open_dbus_connection(bus='SYSTEM' if args.system else 'SESSION') as conn:
        # The Result signal is addressed to this connection alone, so the bus
        # delivers it without a match rule; the filter only picks it out of
        # the incoming messages.
        rule = MatchRule(type='signal', interface=SERVICE.interface,
                         member='Result', path=SERVICE.object_path)
        with conn.filter(rule, bufsize=64) as results:
            try:
                status, cookie = call(conn, 'NewCookie')
                print(f'cookie status {status} cookie {cookie}')
                (status,) = call(conn, 'ExecReq', 'su', (args.request, cookie))
                print(f'queued status {status}')
                if status != 0:
                    return 1
                while True:
                    try:
                        signal = conn.recv_until_filtered(results,
                                                          timeout=args.timeout)
                    except TimeoutError:
                        print('no result in time', file=sys.stderr)
                        return 1
                    cmd, got_cookie, result, data = signal.body
                    if got_cookie == cookie:
                        break
                print(f'result cmd {cmd} cookie {got_cookie} result {result} '
                      f'length {len(data)} data {show(data)}')

                status, result, data = call(conn, 'GetData', 's',
                                            (args.request,))
                print(f'getdata status {status} result {result} '
                      f'length {len(data)} data {show(data)}')

                (status,) = call(conn, 'ReleaseReq', 'u', (cookie,))
                print(f'released status {status}')
            except CallError as error:
                print(error, file=sys.stderr)
                return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""A host in Python: the engine through its plain C entry points (ctypes).

Checks one account twice, like docs/example_host.cc: queued (the result
arrives at a callback on an engine thread) and synchronously (BEKGetData on
this thread).

    bekobj_ctypes.py [HOST[:PORT] [VDIR]] [--library PATH]

HOST:PORT defaults to 127.0.0.1:8080, VDIR to bek, the library to
libBEKObj.so.1 as the dynamic loader finds it.
"""
import argparse
import ctypes
import sys
import threading

S_OK = 0

# void (*)(void* context, int32_t cmd, uint32_t cookie, int32_t result,
#          const unsigned char* data, int32_t length)
NOTIFY_CALLBACK = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32,
    ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int32)


def load(path):
    """The library with the signatures of the functions used here."""
    lib = ctypes.CDLL(path)
    sig = {
        "BEKInitData": (ctypes.c_int, []),
        "BEKConnect": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
        "BEKDisConnect": (ctypes.c_int, []),
        "BEKFiniData": (None, []),
        "BEKFreeData": (None, [ctypes.POINTER(ctypes.c_ubyte)]),
        "BEKExecReq": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_uint32]),
        "BEKGetData": (ctypes.c_int32, [
            ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32),
            ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte)),
            ctypes.POINTER(ctypes.c_int32)]),
        "BEKCancel": (ctypes.c_int32, [ctypes.c_uint32]),
        "BEKReleaseReq": (ctypes.c_int32, [ctypes.c_uint32]),
        "BEKNewCookie": (ctypes.c_int32, [ctypes.POINTER(ctypes.c_uint32)]),
        "BEKAddNotifyCallback": (ctypes.c_int32, [
            NOTIFY_CALLBACK, ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_uint32)]),
        "BEKRemoveNotifyCallback": (ctypes.c_int32, [ctypes.c_uint32]),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


class Results:
    """Results of queued requests by request cookie. The callback runs on
    engine threads, so everything here is under one lock."""

    def __init__(self):
        self._cond = threading.Condition()
        self._by_cookie = {}
        # Kept referenced for as long as the engine may call it: ctypes
        # frees the C function of a callback object that is collected.
        self.callback = NOTIFY_CALLBACK(self._on_result)

    def _on_result(self, _context, cmd, cookie, result, data, length):
        # `data` is valid only during this call: copy it.
        block = ctypes.string_at(data, length) if length > 0 else b""
        with self._cond:
            self._by_cookie[cookie] = (cmd, result, block)
            self._cond.notify_all()

    def wait(self, cookie, timeout):
        with self._cond:
            self._cond.wait_for(lambda: cookie in self._by_cookie, timeout)
            return self._by_cookie.pop(cookie, None)


def describe(block):
    # Commands 1, 2 and 10 hand back the server's body: a 4-byte status
    # ("0000" for success), a little-endian int32 length, the payload.
    text = f"{len(block)} bytes"
    if len(block) >= 8:
        text += ", server status " + block[:4].decode("ascii", "replace")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host", nargs="?", default="127.0.0.1:8080")
    parser.add_argument("vdir", nargs="?", default="bek")
    parser.add_argument("--library", default="libBEKObj.so.1")
    args = parser.parse_args()

    lib = load(args.library)
    if lib.BEKInitData() != 1:
        return 1
    try:
        if lib.BEKConnect(args.host.encode(), args.vdir.encode()) != 1:
            return 1
        return run(lib)
    finally:
        lib.BEKDisConnect()
        lib.BEKFiniData()


def run(lib):
    results = Results()
    sink_cookie = ctypes.c_uint32()
    if lib.BEKAddNotifyCallback(results.callback, None,
                                ctypes.byref(sink_cookie)) != S_OK:
        return 1

    # Command 1, account check: P0 sid, P1 bid, P2 account, P3 password,
    # P4 kpid.
    request = (b'<Request Cmd="1"><Parameters Count="5">'
               b"<P0>S1</P0><P1>B1</P1><P2>A1</P2><P3>secret</P3><P4>K1</P4>"
               b"</Parameters></Request>")

    # Queued: BEKExecReq returns at once; the result comes to the callback.
    # The engine gives up on a silent server after 120 s, so 130 s is enough.
    cookie = ctypes.c_uint32()
    lib.BEKNewCookie(ctypes.byref(cookie))
    queued = None
    if lib.BEKExecReq(request, cookie.value) == S_OK:
        queued = results.wait(cookie.value, 130)
    if queued is None:
        print("queued: no result")
    else:
        cmd, result, block = queued
        print(f"queued: cmd {cmd} cookie {cookie.value} result {result}, "
              f"{describe(block)}")
    lib.BEKReleaseReq(cookie.value)  # the engine may now drop the request

    # Synchronous: the result comes back to the caller; the block is ours
    # until BEKFreeData.
    result = ctypes.c_int32()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    length = ctypes.c_int32()
    sync_ok = lib.BEKGetData(request, ctypes.byref(result), ctypes.byref(data),
                             ctypes.byref(length)) == S_OK
    if sync_ok:
        block = ctypes.string_at(data, length.value) if data else b""
        lib.BEKFreeData(data)
        print(f"sync: result {result.value}, {len(block)} bytes")

    lib.BEKRemoveNotifyCallback(sink_cookie.value)
    return 0 if queued is not None and sync_ok else 1


if __name__ == "__main__":
    sys.exit(main())

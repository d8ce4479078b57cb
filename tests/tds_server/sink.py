"""Sink mode: counts bulk-loaded ROW tokens without decoding values, natively when the scanner library is built."""
import ctypes
import os
import pathlib

from .errors import ProtocolError
from .sqltypes import (BIGBINARY, BIGCHAR, BIGVARBIN, BIGVARCHR, BIT, DATETIM4, DATETIME, FLT4, FLT8, INT1, INT2,
                       INT4, INT8, MONEY, MONEY4, NCHAR, NVARCHAR)

FIXED, BYTELEN, USHORTLEN, PLP = 0, 1, 2, 3
_FIXED_SIZES = {INT1: 1, BIT: 1, INT2: 2, INT4: 4, INT8: 8, FLT4: 4, FLT8: 8, MONEY: 8, MONEY4: 4, DATETIME: 8,
                DATETIM4: 4}
_USHORT = {BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR}


def layout_of(columns):
    """(layout, size) per column of a client COLMETADATA, or None when a column needs the full decoder."""
    out = []
    for _name, wt, _flags in columns:
        if wt.code in _FIXED_SIZES:
            out.append((FIXED, _FIXED_SIZES[wt.code]))
        elif wt.code in _USHORT:
            out.append((PLP, 0) if wt.size == 0xFFFF else (USHORTLEN, 0))
        elif wt.code in (0x22, 0x23, 0x63, 0x1F):
            return None
        else:
            out.append((BYTELEN, 0))
    return out


def scan_python(buf, pos, layout):
    n = len(buf)
    rows = 0
    while pos < n:
        tok = buf[pos]
        if tok == 0xFD:
            if pos + 13 > n:
                break
            return rows, pos + 13, True
        if tok != 0xD1:
            raise ProtocolError(f"unexpected token 0x{tok:02X} in bulk load")
        p = pos + 1
        try:
            for kind, size in layout:
                if kind == FIXED:
                    p += size
                elif kind == BYTELEN:
                    p += 1 + buf[p]
                elif kind == USHORTLEN:
                    length = buf[p] | (buf[p + 1] << 8)
                    p += 2 if length == 0xFFFF else 2 + length
                else:
                    total = int.from_bytes(buf[p:p + 8], "little")
                    if p + 8 > n:
                        raise IndexError
                    p += 8
                    if total != 0xFFFFFFFFFFFFFFFF:
                        while True:
                            if p + 4 > n:
                                raise IndexError
                            chunk = int.from_bytes(buf[p:p + 4], "little")
                            p += 4 + chunk
                            if chunk == 0:
                                break
        except IndexError:
            break
        if p > n:
            break
        pos = p
        rows += 1
    return rows, pos, False


def _load_native():
    build = os.environ.get("QV_BUILD_DIR", "build")
    source = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
    path = source / build / "tests" / "tds_server" / "native" / "libqv_tds_sink.so"
    if not path.exists():
        return None
    try:
        lib = ctypes.CDLL(str(path))
    except OSError:
        return None
    fn = lib.qv_sink_scan
    fn.restype = ctypes.c_longlong
    fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p,
                   ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_int)]
    return fn


_NATIVE = _load_native()


class Scanner:
    def __init__(self, layout, native=True):
        self.layout = layout
        self.native = _NATIVE if native else None
        if self.native is not None:
            self._layouts = (ctypes.c_uint8 * len(layout))(*[k for k, _s in layout])
            self._sizes = (ctypes.c_uint32 * len(layout))(*[s for _k, s in layout])

    @property
    def is_native(self):
        return self.native is not None

    def scan(self, buf, pos):
        """(rows, new position, DONE seen) over the whole ROW tokens of buf (a bytearray) from pos."""
        if self.native is None:
            return scan_python(buf, pos, self.layout)
        end = ctypes.c_size_t(0)
        done = ctypes.c_int(0)
        cbuf = (ctypes.c_char * len(buf)).from_buffer(buf)
        rows = self.native(ctypes.addressof(cbuf), len(buf), pos, ctypes.addressof(self._layouts),
                           ctypes.addressof(self._sizes), len(self.layout), ctypes.byref(end), ctypes.byref(done))
        del cbuf
        if rows < 0:
            raise ProtocolError(f"unexpected token 0x{buf[end.value]:02X} in bulk load")
        return rows, end.value, bool(done.value)

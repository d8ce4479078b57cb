"""Server side of NTLM (MS-NLMP): the CHALLENGE message and NTLMv2 verification of AUTHENTICATE.

OpenSSL 3 leaves MD4 out of hashlib, so MD4 (RFC 1320) and RC4 are written out here.
"""
import dataclasses
import hmac
import os
import struct
import time

SIGNATURE = b"NTLMSSP\0"

NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_SIGN = 0x00000010
NEGOTIATE_SEAL = 0x00000020
NEGOTIATE_NTLM = 0x00000200
ALWAYS_SIGN = 0x00008000
TARGET_TYPE_DOMAIN = 0x00010000
EXTENDED_SESSIONSECURITY = 0x00080000
TARGET_INFO = 0x00800000
NEGOTIATE_VERSION = 0x02000000
NEGOTIATE_128 = 0x20000000
KEY_EXCH = 0x40000000
NEGOTIATE_56 = 0x80000000

_ANSWERABLE = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_SIGN | NEGOTIATE_SEAL | NEGOTIATE_NTLM | ALWAYS_SIGN
               | EXTENDED_SESSIONSECURITY | NEGOTIATE_VERSION | NEGOTIATE_128 | KEY_EXCH | NEGOTIATE_56)

AV_EOL, AV_NB_COMPUTER, AV_NB_DOMAIN, AV_DNS_COMPUTER, AV_DNS_DOMAIN, AV_FLAGS, AV_TIMESTAMP = 0, 1, 2, 3, 4, 6, 7


def md4(data):
    def f(x, y, z):
        return (x & y) | (~x & z)

    def g(x, y, z):
        return (x & y) | (x & z) | (y & z)

    def h(x, y, z):
        return x ^ y ^ z

    def rol(v, s):
        v &= 0xFFFFFFFF
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    msg = bytearray(data)
    bitlen = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", bitlen)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k = i
            s = (3, 7, 11, 19)[i % 4]
            if i % 4 == 0:
                a = rol(a + f(b, c, d) + x[k], s)
            elif i % 4 == 1:
                d = rol(d + f(a, b, c) + x[k], s)
            elif i % 4 == 2:
                c = rol(c + f(d, a, b) + x[k], s)
            else:
                b = rol(b + f(c, d, a) + x[k], s)
        for i in range(16):
            k = (i % 4) * 4 + i // 4
            s = (3, 5, 9, 13)[i % 4]
            if i % 4 == 0:
                a = rol(a + g(b, c, d) + x[k] + 0x5A827999, s)
            elif i % 4 == 1:
                d = rol(d + g(a, b, c) + x[k] + 0x5A827999, s)
            elif i % 4 == 2:
                c = rol(c + g(d, a, b) + x[k] + 0x5A827999, s)
            else:
                b = rol(b + g(c, d, a) + x[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k = order[i]
            s = (3, 9, 11, 15)[i % 4]
            if i % 4 == 0:
                a = rol(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1:
                d = rol(d + h(a, b, c) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2:
                c = rol(c + h(d, a, b) + x[k] + 0x6ED9EBA1, s)
            else:
                b = rol(b + h(c, d, a) + x[k] + 0x6ED9EBA1, s)
        a, b, c, d = (a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF, (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def hmac_md5(key, data):
    return hmac.new(key, data, "md5").digest()


def nt_owf_v2(password, user, domain):
    return hmac_md5(md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"))


@dataclasses.dataclass
class Challenge:
    negotiate: bytes
    message: bytes
    server_challenge: bytes
    flags: int


@dataclasses.dataclass
class Result:
    ok: bool
    reason: str | None = None
    user: str | None = None
    domain: str | None = None
    mic_checked: bool = False


def _av(av_id, value):
    return struct.pack("<HH", av_id, len(value)) + value


def make_challenge(negotiate, domain, computer):
    if negotiate[:8] != SIGNATURE or len(negotiate) < 16 or struct.unpack_from("<I", negotiate, 8)[0] != 1:
        client_flags = NEGOTIATE_UNICODE | NEGOTIATE_NTLM | EXTENDED_SESSIONSECURITY
    else:
        client_flags = struct.unpack_from("<I", negotiate, 12)[0]
    flags = (client_flags & _ANSWERABLE) | TARGET_TYPE_DOMAIN | TARGET_INFO | NEGOTIATE_UNICODE | NEGOTIATE_NTLM
    server_challenge = os.urandom(8)
    target = domain.encode("utf-16-le")
    filetime = int((time.time() + 11644473600) * 10_000_000)
    info = (_av(AV_NB_DOMAIN, target) + _av(AV_NB_COMPUTER, computer.encode("utf-16-le"))
            + _av(AV_DNS_DOMAIN, (domain.lower() + ".test").encode("utf-16-le"))
            + _av(AV_DNS_COMPUTER, (computer.lower() + "." + domain.lower() + ".test").encode("utf-16-le"))
            + _av(AV_TIMESTAMP, struct.pack("<Q", filetime)) + _av(AV_EOL, b""))
    header_len = 56
    msg = bytearray(SIGNATURE + struct.pack("<I", 2))
    msg += struct.pack("<HHI", len(target), len(target), header_len)
    msg += struct.pack("<I", flags)
    msg += server_challenge + b"\0" * 8
    msg += struct.pack("<HHI", len(info), len(info), header_len + len(target))
    msg += bytes([10, 0]) + struct.pack("<H", 20348) + b"\0\0\0\x0f"
    msg += target + info
    return Challenge(bytes(negotiate), bytes(msg), server_challenge, flags)


def _field(msg, off):
    n, _max, at = struct.unpack_from("<HHI", msg, off)
    data = msg[at:at + n]
    if len(data) != n:
        raise ValueError("field outside the message")
    return bytes(data)


def verify_authenticate(challenge, msg, users):
    """Checks an AUTHENTICATE message against the configured (domain, user, password) list."""
    try:
        if msg[:8] != SIGNATURE or struct.unpack_from("<I", msg, 8)[0] != 3:
            return Result(False, "not an NTLM AUTHENTICATE message")
        nt = _field(msg, 20)
        domain = _field(msg, 28).decode("utf-16-le")
        user = _field(msg, 36).decode("utf-16-le")
        enc_key = _field(msg, 52)
        flags = struct.unpack_from("<I", msg, 60)[0]
        nt_len, _max, nt_at = struct.unpack_from("<HHI", msg, 20)
        if nt_len == 16 and msg[nt_at + 16:nt_at + 18] == b"\x01\x01":
            # tedious announces only the 16-byte proof but sends the whole NTLMv2 response up to the
            # end of the message; SQL Server accepts it, so do we
            nt = bytes(msg[nt_at:])
    except (ValueError, struct.error, UnicodeDecodeError):
        return Result(False, "malformed AUTHENTICATE message")
    if len(nt) <= 24:
        return Result(False, f"only NTLMv2 responses are accepted (NT response of {len(nt)} bytes, LM "
                             f"{len(_field(msg, 12))})", user, domain)
    match = None
    for d, u, p in users:
        if u.lower() == user.lower() and (d or "").lower() == domain.lower():
            match = p
            break
    if match is None:
        return Result(False, "unknown user", user, domain)
    key = nt_owf_v2(match, user, domain)
    proof, temp = nt[:16], nt[16:]
    if not hmac.compare_digest(hmac_md5(key, challenge.server_challenge + temp), proof):
        return Result(False, "NTLMv2 response does not match the password", user, domain)
    # a MIC is present when the client's AV pairs announce it (MsvAvFlags bit 0x2)
    has_mic = False
    pos = 28
    while pos + 4 <= len(temp):
        av_id, av_len = struct.unpack_from("<HH", temp, pos)
        if av_id == AV_EOL:
            break
        if av_id == AV_FLAGS and av_len == 4 and struct.unpack_from("<I", temp, pos + 4)[0] & 0x2:
            has_mic = True
        pos += 4 + av_len
    if has_mic:
        base = hmac_md5(key, proof)
        exported = rc4(base, enc_key) if flags & KEY_EXCH and enc_key else base
        mic = bytes(msg[72:88])
        zeroed = bytes(msg[:72]) + b"\0" * 16 + bytes(msg[88:])
        expected = hmac_md5(exported, challenge.negotiate + challenge.message + zeroed)
        if not hmac.compare_digest(mic, expected):
            return Result(False, "MIC does not match", user, domain)
    return Result(True, None, user, domain, has_mic)

"""NTLM tokens from gss-ntlmssp (the system's GSSAPI NTLM mechanism), driven through libgssapi_krb5 with ctypes."""
import ctypes
import ctypes.util

GSS_C_INITIATE = 1
GSS_C_INDEFINITE = 0xFFFFFFFF
GSS_S_COMPLETE = 0
GSS_S_CONTINUE_NEEDED = 1
NTLMSSP_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A])  # 1.3.6.1.4.1.311.2.2.10
FLAGS = 0x2 | 0x4 | 0x8 | 0x10 | 0x20  # mutual, replay, sequence, confidentiality, integrity


class OID(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("elements", ctypes.c_void_p)]


class OIDSet(ctypes.Structure):
    _fields_ = [("count", ctypes.c_size_t), ("elements", ctypes.POINTER(OID))]


class Buffer(ctypes.Structure):
    _fields_ = [("length", ctypes.c_size_t), ("value", ctypes.c_void_p)]


class GssError(Exception):
    pass


class NtlmInitiator:
    """Client side of one NTLM exchange: negotiate() then authenticate(challenge)."""

    def __init__(self, user, domain, password, target="MSSQLSvc@localhost"):
        path = ctypes.util.find_library("gssapi_krb5") or "libgssapi_krb5.so.2"
        self.lib = lib = ctypes.CDLL(path)
        self._oid_bytes = ctypes.create_string_buffer(NTLMSSP_OID, len(NTLMSSP_OID))
        self.mech = OID(len(NTLMSSP_OID), ctypes.cast(self._oid_bytes, ctypes.c_void_p))
        self.minor = ctypes.c_uint32(0)
        self.ctx = ctypes.c_void_p(None)
        nt_user = ctypes.c_void_p.in_dll(lib, "GSS_C_NT_USER_NAME")
        nt_service = ctypes.c_void_p.in_dll(lib, "GSS_C_NT_HOSTBASED_SERVICE")
        self.user_name = self._name(f"{domain}\\{user}", nt_user)
        self.target = self._name(target, nt_service)
        pw = password.encode()
        pw_buf = Buffer(len(pw), ctypes.cast(ctypes.create_string_buffer(pw, len(pw)), ctypes.c_void_p))
        mechs = OIDSet(1, ctypes.pointer(self.mech))
        self.cred = ctypes.c_void_p(None)
        self._check(lib.gss_acquire_cred_with_password(
            ctypes.byref(self.minor), self.user_name, ctypes.byref(pw_buf), GSS_C_INDEFINITE, ctypes.byref(mechs),
            GSS_C_INITIATE, ctypes.byref(self.cred), None, None), "gss_acquire_cred_with_password")

    def _name(self, text, oid_type):
        raw = text.encode()
        buf = Buffer(len(raw), ctypes.cast(ctypes.create_string_buffer(raw, len(raw)), ctypes.c_void_p))
        name = ctypes.c_void_p(None)
        self._check(self.lib.gss_import_name(ctypes.byref(self.minor), ctypes.byref(buf), oid_type,
                                             ctypes.byref(name)), "gss_import_name")
        return name

    def _check(self, major, what):
        if major & 0xFFFF0000:
            raise GssError(f"{what} failed: major 0x{major:x} minor {self.minor.value}")
        return major

    def _step(self, token):
        in_buf = Buffer(0, None)
        keep = None
        if token is not None:
            keep = ctypes.create_string_buffer(token, len(token))
            in_buf = Buffer(len(token), ctypes.cast(keep, ctypes.c_void_p))
        out = Buffer(0, None)
        ret_flags = ctypes.c_uint32(0)
        major = self.lib.gss_init_sec_context(
            ctypes.byref(self.minor), self.cred, ctypes.byref(self.ctx), self.target, ctypes.byref(self.mech),
            FLAGS, 0, None, ctypes.byref(in_buf), None, ctypes.byref(out), ctypes.byref(ret_flags), None)
        self._check(major, "gss_init_sec_context")
        data = ctypes.string_at(out.value, out.length) if out.length else b""
        self.lib.gss_release_buffer(ctypes.byref(self.minor), ctypes.byref(out))
        del keep
        return data

    def negotiate(self):
        return self._step(None)

    def authenticate(self, challenge):
        return self._step(challenge)

"""TDS collations: the five-byte wire form, names and the code page of single-byte text."""
import dataclasses

# Windows locale id -> ANSI code page, for the locales a collation name can name here.
_LOCALES = {
    "latin1_general": (0x0409, "cp1252"),
    "sql_latin1_general_cp1": (0x0409, "cp1252"),
    "cyrillic_general": (0x0419, "cp1251"),
    "greek": (0x0408, "cp1253"),
    "turkish": (0x041F, "cp1254"),
    "hebrew": (0x040D, "cp1255"),
    "arabic": (0x0401, "cp1256"),
    "japanese": (0x0411, "cp932"),
    "chinese_prc": (0x0804, "gbk"),
    "korean_wansung": (0x0412, "cp949"),
    "chinese_taiwan_stroke": (0x0404, "cp950"),
    "polish": (0x0415, "cp1250"),
    "czech": (0x0405, "cp1250"),
    "estonian": (0x0425, "cp1257"),
    "vietnamese": (0x042A, "cp1258"),
    "thai": (0x041E, "cp874"),
}
_LCID_CODEPAGE = {lcid: cp for lcid, cp in _LOCALES.values()}

# SQL collations carry a sort id; the few that matter.
_SQL_SORT_IDS = {
    "sql_latin1_general_cp1_ci_as": 52,
    "sql_latin1_general_cp1_cs_as": 51,
    "sql_latin1_general_cp1_ci_ai": 54,
}

IGNORE_CASE = 0x1
IGNORE_ACCENT = 0x2
IGNORE_KANA = 0x4
IGNORE_WIDTH = 0x8
BINARY = 0x10
BINARY2 = 0x20
UTF8 = 0x40


@dataclasses.dataclass(frozen=True)
class Collation:
    lcid: int
    flags: int  # the eight bits after the locale id
    version: int
    sort_id: int
    name: str = dataclasses.field(default="", compare=False)

    def to_bytes(self):
        info = (self.lcid & 0xFFFFF) | (self.flags << 20) | ((self.version & 0xF) << 28)
        return info.to_bytes(4, "little") + bytes([self.sort_id])

    @classmethod
    def from_bytes(cls, b):
        if len(b) != 5:
            raise ValueError("collation must be 5 bytes")
        info = int.from_bytes(b[:4], "little")
        return cls(info & 0xFFFFF, (info >> 20) & 0xFF, info >> 28, b[4])

    @property
    def codepage(self):
        if self.flags & UTF8:
            return "utf-8"
        if self.sort_id in (51, 52, 54):
            return "cp1252"
        return _LCID_CODEPAGE.get(self.lcid, "cp1252")

    @property
    def case_insensitive(self):
        return bool(self.flags & IGNORE_CASE) and not self.flags & (BINARY | BINARY2)


def parse_collation(name):
    """A collation from its T-SQL name, or None when the name is not one we know."""
    low = name.lower()
    if low in _SQL_SORT_IDS:
        flags = IGNORE_KANA | IGNORE_WIDTH
        if "_ci_" in low + "_":
            flags |= IGNORE_CASE
        if low.endswith("_ai"):
            flags |= IGNORE_ACCENT
        return Collation(0x0409, flags, 0, _SQL_SORT_IDS[low], name)
    for prefix, (lcid, _cp) in sorted(_LOCALES.items(), key=lambda kv: -len(kv[0])):
        if not low.startswith(prefix + "_") or prefix.startswith("sql_"):
            continue
        parts = low[len(prefix) + 1:].split("_")
        version = 0
        if parts and parts[0].isdigit():
            version = {"90": 1, "100": 2, "140": 3}.get(parts[0])
            if version is None:
                return None
            parts = parts[1:]
        flags = IGNORE_KANA | IGNORE_WIDTH
        known = {"ci", "cs", "ai", "as", "ks", "ws", "sc", "utf8", "bin", "bin2", "vss"}
        if not parts or any(p not in known for p in parts):
            return None
        if "ci" in parts:
            flags |= IGNORE_CASE
        if "ai" in parts:
            flags |= IGNORE_ACCENT
        if "ks" in parts:
            flags &= ~IGNORE_KANA
        if "ws" in parts:
            flags &= ~IGNORE_WIDTH
        if "bin" in parts:
            flags = BINARY
        if "bin2" in parts:
            flags = BINARY2
        if "utf8" in parts:
            flags |= UTF8
        return Collation(lcid, flags, version, 0, name)
    return None


DEFAULT = parse_collation("SQL_Latin1_General_CP1_CI_AS")

"""Stored values that Python's own types cannot hold exactly (100-ns time of day and its relatives)."""
import dataclasses
import datetime

TICKS_PER_SECOND = 10_000_000
TICKS_PER_DAY = 86_400 * TICKS_PER_SECOND


@dataclasses.dataclass(frozen=True, order=True)
class Time:
    """Time of day in 100-nanosecond ticks since midnight (SQL Server's time(7) resolution)."""
    ticks: int

    @classmethod
    def of(cls, hour, minute=0, second=0, ticks=0):
        return cls(((hour * 60 + minute) * 60 + second) * TICKS_PER_SECOND + ticks)

    @classmethod
    def from_time(cls, t):
        return cls.of(t.hour, t.minute, t.second, t.microsecond * 10)

    def to_time(self):
        s, frac = divmod(self.ticks, TICKS_PER_SECOND)
        h, rest = divmod(s, 3600)
        m, s = divmod(rest, 60)
        return datetime.time(h, m, s, frac // 10)

    def __str__(self):
        s, frac = divmod(self.ticks, TICKS_PER_SECOND)
        h, rest = divmod(s, 3600)
        m, s = divmod(rest, 60)
        return f"{h:02}:{m:02}:{s:02}.{frac:07}"


@dataclasses.dataclass(frozen=True, order=True)
class DateTime2:
    date: datetime.date
    time: Time

    @classmethod
    def from_datetime(cls, dt):
        return cls(dt.date(), Time.from_time(dt.time()))

    def to_datetime(self):
        return datetime.datetime.combine(self.date, self.time.to_time())

    def __str__(self):
        return f"{self.date.isoformat()} {self.time}"


@dataclasses.dataclass(frozen=True)
class DateTimeOffset:
    """Local date and time as written, with the offset from UTC in minutes."""
    date: datetime.date
    time: Time
    offset: int

    @classmethod
    def from_datetime(cls, dt):
        off = dt.utcoffset()
        minutes = 0 if off is None else int(off.total_seconds() // 60)
        return cls(dt.date(), Time.from_time(dt.time()), minutes)

    def utc_ticks(self):
        return (self.date.toordinal() * TICKS_PER_DAY + self.time.ticks
                - self.offset * 60 * TICKS_PER_SECOND)

    def to_datetime(self):
        tz = datetime.timezone(datetime.timedelta(minutes=self.offset))
        return datetime.datetime.combine(self.date, self.time.to_time(), tzinfo=tz)

    def __str__(self):
        sign = "+" if self.offset >= 0 else "-"
        h, m = divmod(abs(self.offset), 60)
        return f"{self.date.isoformat()} {self.time} {sign}{h:02}:{m:02}"

"""Fault injection, chosen per test by setting fields on `TdsServer.faults`."""
import dataclasses


@dataclasses.dataclass
class ErrorRule:
    pattern: str  # regular expression searched in the request text (case-insensitive)
    number: int = 50000
    message: str = "injected error"
    severity: int = 16
    state: int = 1


@dataclasses.dataclass
class Faults:
    # login
    refuse_login: bool = False  # answer every login with error 18456
    # closing the connection at a chosen point
    close_after_prelogin: bool = False  # after sending the PRELOGIN answer
    close_during_tls: bool = False  # after the first TLS handshake packet from the client
    close_after_login7: bool = False  # after reading LOGIN7, before answering
    close_bulk_after_packets: int | None = None  # after N BulkLoad packets were received
    reset_bulk_after_packets: int | None = None  # the same with a TCP reset (RST) instead of an orderly close
    close_before_reply: str | None = None  # pattern: close instead of replying to a matching request
    close_before_reply_after: int = 0  # so many matching requests are answered first
    # a connection that ends mid-bulk-load keeps the load's table lock this many seconds longer (as a
    # server that has not noticed the client is gone, or is rolling the load back): a DROP waits
    hold_bulk_lock_seconds: float = 0.0
    # errors and bad replies
    errors: list = dataclasses.field(default_factory=list)  # ErrorRule list
    bulk_reply_error: ErrorRule | None = None  # answer every bulk load with this error, storing no row
    malformed_reply: str | None = None  # pattern: reply to a matching request with a malformed token
    malformed_kind: str = "unknown_token"  # or "truncated_colmetadata", "bad_done_length"
    # stalls (seconds); ATTENTION from the client ends a stall and is answered
    stall_prelogin: float = 0.0
    stall_login: float = 0.0
    stall_pattern: str | None = None
    stall_seconds: float = 0.0
    stall_bulk_reply: float = 0.0
    # requests matching `gate_pattern` wait (at most `gate_seconds`) until `gate_count` of them have
    # come, then run one after another: concurrent clients pass that point together
    gate_pattern: str | None = None
    gate_count: int = 2
    gate_seconds: float = 10.0
    # the reply to a request matching `hold_reply_pattern` waits this long after the request ran (a
    # slow network); ATTENTION ends the wait: the held reply goes out, then the acknowledgement
    hold_reply_pattern: str | None = None
    hold_reply_seconds: float = 0.0
    hold_reply_after: int = 0  # so many matching requests are answered at once first
    # packet sizes
    announce_packet_size: int | None = None  # value sent in the packet-size ENVCHANGE
    reply_packet_size: int | None = None  # size the server cuts its replies at

    def error_for(self, text):
        from .engine import matches
        for rule in self.errors:
            if matches(rule.pattern, text):
                return rule
        return None

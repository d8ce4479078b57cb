"""In-memory TDS 7.4 test server (see README.md)."""
from .errors import SqlError
from .faults import ErrorRule, Faults
from .server import ServerConfig, ServerThread, TdsServer
from .values import DateTime2, DateTimeOffset, Time

__all__ = ["SqlError", "ErrorRule", "Faults", "ServerConfig", "ServerThread", "TdsServer", "DateTime2",
           "DateTimeOffset", "Time"]

from collections.abc import Sequence
from typing import Any, Final, Literal, final

__all__ = ["QuorvelError", "init_logging", "MssqlOutputSpec", "Session", "PendingDeltaSource", "Table",
           "__version__"]
__version__: Final[str]

LoadMode = Literal["append_existing", "create_and_load", "replace"]

class QuorvelError(Exception):
    """Quorvel operation failed.

    The exception exposes `phase`, `kind`, `message`, and `context` attributes."""
    phase: str
    kind: str
    message: str
    context: dict[str, Any] | None

def init_logging(filter: str | None = None, logger: str = "quorvel") -> bool: ...

@final
class MssqlOutputSpec:
    """Opaque SQL Server output spec for `Session.write_all(...)`."""

@final
class Table:
    """Lazy Quorvel table."""
    def alias(self, name: str) -> Table: ...
    def to_mssql(self, *, schema: str, table: str, load_mode: LoadMode, name: str | None = None,
                 connection_string: str | None = None) -> MssqlOutputSpec: ...
    def write_to_mssql(self, *, schema: str, table: str, load_mode: LoadMode, dry_run: bool | None = None,
                       name: str | None = None, connection_string: str | None = None) -> dict[str, Any]: ...

@final
class PendingDeltaSource:
    """Unregistered Delta source returned by `Session.delta_lake(...)` without `name`."""
    def alias(self, name: str) -> Table: ...

@final
class Session:
    """Quorvel workflow session."""
    def __init__(self, *, default_mssql_connection_string: str | None = None, target_partitions: int | None = None,
                 output_batch_size: int | None = None, provider_scan_options: dict[str, int] | None = None,
                 validation_options: dict[str, Any] | None = None,
                 schema_options: dict[str, Any] | None = None) -> None: ...
    def delta_lake(self, source_uri: str, *, version: int | None = None,
                   storage_options: dict[str, str] | None = None,
                   name: str | None = None) -> Table | PendingDeltaSource: ...
    def table_from_sql(self, sql: str) -> Table: ...
    def write_all(self, outputs: Sequence[MssqlOutputSpec], *, options: dict[str, str] | None = None,
                  dry_run: bool | None = None) -> dict[str, Any]: ...
